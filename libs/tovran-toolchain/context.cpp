#include "tovran-toolchain/context.hpp"

#include <cctype>
#include <chrono>
#include <unistd.h>

#include "tovran-work/environment.hpp"
#include "tovran-work/text.hpp"

namespace tovran::toolchain {
namespace {

// Judged by the context's platform, not the build's, so each system's rules can be tested anywhere.
bool is_absolute_entry(std::string_view entry, Platform platform) {
  if (platform != Platform::windows) return !entry.empty() && entry.front() == '/';
  const bool drive = entry.size() >= 3 && std::isalpha(static_cast<unsigned char>(entry[0])) && entry[1] == ':' &&
                     (entry[2] == '\\' || entry[2] == '/');
  const bool unc = entry.size() >= 2 && entry[0] == '\\' && entry[1] == '\\';
  return drive || unc;
}

}  // namespace

ToolchainContext ToolchainContext::real() {
  ToolchainContext c;
  // The caller's snapshot, never `environ` itself: detection runs on worker threads.
  const EnvironmentRef snapshot = Environment::current();
  for (const std::string& whole : snapshot->entries()) {
    std::string_view entry(whole);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The snapshot holds text only; a variable that is not UTF-8 could not be passed on faithfully.
    if (!text::is_valid_utf8(entry)) continue;
    c.environment.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (auto home = snapshot->get("HOME")) c.home = std::move(*home);
  c.runner = std::make_shared<const Runner>(&proc::execute);
  c.platform = live_platform();
  return c;
}

std::optional<std::string> ToolchainContext::env(const std::string& name) const {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ToolchainContext::try_exec(const std::string& program, const std::vector<std::string>& args) const {
  proc::ExecOptions options;
  options.timeout = std::chrono::seconds(30);
  options.max_output = proc::kOutputCap;
  options.cancel = cancel;
  return (*runner)(program, args, options).output();
}

std::vector<std::filesystem::path> ToolchainContext::search_path() const {
  std::vector<std::filesystem::path> out;
  auto path = env("PATH");
  if (!path) return out;
  const char separator = platform == Platform::windows ? ';' : ':';
  std::string_view rest = *path;
  while (true) {
    auto cut = rest.find(separator);
    std::string_view entry = rest.substr(0, cut);
    if (is_absolute_entry(entry, platform)) out.emplace_back(std::string(entry));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

Clock system_clock() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  };
}

}  // namespace tovran::toolchain
