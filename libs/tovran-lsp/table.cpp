#include "tovran-lsp/table.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tovran-lsp/uri.hpp"
#include "tovran-work/text.hpp"

namespace tovran::lsp {

using namespace std::chrono_literals;

namespace {

const std::array<ServerDefinition, 6>& table() {
  static const std::array<ServerDefinition, 6> rows = {{
      {{"rust"}, "rust-analyzer", "rust-analyzer", {}, "rustup component add rust-analyzer", 60s},
      {{"typescript", "javascript"},
       "typescript-language-server",
       "typescript-language-server",
       {"--stdio"},
       "npm install -g typescript-language-server typescript",
       60s},
      {{"go"}, "gopls", "gopls", {}, "go install golang.org/x/tools/gopls@latest", 60s},
      {{"python"}, "pyright", "pyright-langserver", {"--stdio"}, "npm install -g pyright", 60s},
      {{"swift", "objective-c"}, "SourceKit-LSP", "sourcekit-lsp", {}, "xcode-select --install", 60s},
      {{"kotlin"}, "kotlin-language-server", "kotlin-language-server", {}, "brew install kotlin-language-server", 900s},
  }};
  return rows;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joined(const std::string& folder, std::string_view tail) {
  std::string out = folder;
  if (!out.ends_with('/')) out += '/';
  out += tail;
  return out;
}

// HOME only counts when it is absolute: a relative one names a folder relative to wherever the
// module runs, not where the server will.
std::optional<std::string> home_of(const Environment& environment) {
  auto home = variable(environment, "HOME");
  if (!home || !home->starts_with('/')) return std::nullopt;
  return home;
}

}  // namespace

std::span<const ServerDefinition> server_table() { return table(); }

const ServerDefinition* definition_for(std::string_view language) {
  for (const auto& row : table()) {
    for (auto id : row.languages) {
      if (id == language) return &row;
    }
  }
  return nullptr;
}

const ServerDefinition* definition_named(std::string_view name) {
  for (const auto& row : table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::optional<std::string> locate(const std::string& program, const Environment& environment) {
  if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return std::nullopt;
  }
  if (auto path = variable(environment, "PATH")) {
    if (auto found = search_path(program, *path)) return found;
  }
  std::string folders;
  if (auto home = home_of(environment)) {
    for (std::string_view tail : {".cargo/bin", "go/bin", ".local/bin", ".bun/bin"}) folders += joined(*home, tail) + ":";
  }
  folders += "/opt/homebrew/bin:/usr/local/bin";
  return search_path(program, folders);
}

std::optional<std::string> android_sdk(const Environment& environment) {
  std::vector<std::string> candidates;
  if (auto v = variable(environment, "ANDROID_SDK_ROOT")) candidates.push_back(*v);
  if (auto v = variable(environment, "ANDROID_HOME")) candidates.push_back(*v);
  if (auto home = variable(environment, "HOME")) {
    for (std::string_view tail : {"Library/Android/sdk", "Android/Sdk", "Android/sdk"}) candidates.push_back(joined(*home, tail));
  }
  if (auto v = variable(environment, "LOCALAPPDATA")) candidates.push_back(joined(*v, "Android/Sdk"));
  for (const auto& candidate : candidates) {
    if (!candidate.empty() && is_folder(joined(candidate, "platform-tools"))) return candidate;
  }
  return std::nullopt;
}

Pairs environment_for(const ServerDefinition& definition, const Environment& environment) {
  Pairs out;
  if (definition.name != "kotlin-language-server") return out;
  if (auto sdk = android_sdk(environment)) {
    const std::string value = text::lossy_utf8(*sdk);
    out.emplace_back("ANDROID_SDK_ROOT", value);
    out.emplace_back("ANDROID_HOME", value);
  }
  std::string opts = variable(environment, "GRADLE_OPTS").value_or("");
  if (!text::is_valid_utf8(opts)) opts.clear();
  constexpr std::string_view flag = "-Dorg.gradle.configuration-cache=false";
  out.emplace_back("GRADLE_OPTS", opts.empty() ? std::string(flag) : opts + " " + std::string(flag));
  return out;
}

uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::optional<std::string> storage_for(const ServerDefinition& definition, const std::string& root,
                                       const Environment& environment) {
  if (definition.name != "kotlin-language-server") return std::nullopt;
  // A NUL would cut the folder's name short for the kernel; such a root cannot start anyway.
  if (root.find('\0') != std::string::npos) return std::nullopt;
  auto home = home_of(environment);
  if (!home) return std::nullopt;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(text::lossy_utf8(root))));
  const std::string leaf = last_component(root).value_or("workspace") + "-" + hash;
  const std::string folder = joined(joined(joined(*home, "Library/Caches/Tovran"), "language-servers"),
                                    joined(std::string(definition.name), leaf));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !is_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace tovran::lsp
