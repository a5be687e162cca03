#include "tovran-toolchain/detection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include <openssl/sha.h>

#include "tovran-work/names.hpp"

namespace tovran::toolchain {
namespace {

constexpr std::array<std::string_view, 29> EXCLUDED_DIRECTORY_NAMES = {
    "node_modules", ".git",      ".hg", ".svn",      "build",       "out",       "dist",      "target",
    ".gradle",      ".idea",     ".vscode",        ".tovran",   "Pods",        "DerivedData", "vendor",  ".dart_tool",
    "__pycache__",  ".venv",     "venv",           ".next",     ".nuxt",       ".svelte-kit", "bin",     "obj",
    ".terraform",   "Carthage",  ".tox",           ".mypy_cache", ".pytest_cache",
};

// Best first. NaN confidences rank below every number so the order stays total (a comparator
// that treats NaN as equal to everything is not a strict weak order and breaks the sort).
bool better(const ProjectMatch& a, const ProjectMatch& b) {
  const bool a_nan = std::isnan(a.confidence), b_nan = std::isnan(b.confidence);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.confidence != b.confidence) return a.confidence > b.confidence;
  return a.provider_id < b.provider_id;
}

// The root's last named component ("a/b/" and "a/b/." both name b); the whole root when it has
// none ("/", or a path ending in ".."). Shown as names are, so two folders never share one.
std::string display_name(const std::filesystem::path& root) {
  std::filesystem::path last;
  for (const auto& part : root)
    if (!part.empty() && part != ".") last = part;
  if (last.empty() || last == ".." || last == "/") return text::name_text(root.native());
  return text::name_text(last.native());
}

struct Walk {
  const ProjectProviders& providers;
  const DetectOptions& options;
  unsigned visited = 0;
  std::vector<Project> kept;

  void visit(const std::filesystem::path& folder, unsigned depth) {
    if (visited >= options.max_directories || options.cancel.is_cancelled()) return;
    ++visited;
    DiskProbe probe(folder, DiskProbe::DETECTION_MAX_FILE_BYTES);
    auto project = detect_project_with_probe(probe, providers, options);
    if (project && project->matches.front().confidence > 0.1f) {
      kept.push_back(std::move(*project));
      return;
    }
    if (depth >= options.max_depth) return;
    // The folder's own listing, names as their bytes: the probe's listing is text for the
    // providers, and a child joined from it would name the child's U+FFFD twin.
    std::vector<std::filesystem::path> children;
    for (const DirEntry& e : read_folder(folder)) {
      if (!e.is_dir || e.name.starts_with('.') || is_excluded_directory(e.name)) continue;
      children.push_back(folder / e.name);
    }
    std::sort(children.begin(), children.end());
    for (const auto& child : children) visit(child, depth + 1);
  }
};

}  // namespace

bool is_excluded_directory(std::string_view name) {
  return std::find(EXCLUDED_DIRECTORY_NAMES.begin(), EXCLUDED_DIRECTORY_NAMES.end(), name) != EXCLUDED_DIRECTORY_NAMES.end();
}

std::optional<Project> detect_project_with_probe(const FileSystemProbe& probe, const ProjectProviders& providers,
                                                 const DetectOptions& options) {
  std::vector<ProjectMatch> matches;
  for (const auto& provider : providers) {
    if (!serves(provider->platforms(), options.host)) continue;
    DetectContext context{probe, options.cancel, options.host};
    if (auto m = provider->detect(context)) matches.push_back(std::move(*m));
  }
  if (matches.empty()) return std::nullopt;
  std::stable_sort(matches.begin(), matches.end(), better);
  Project p;
  p.name = matches.front().name ? *matches.front().name : display_name(probe.root_path());
  p.id = project_id_for(probe.root_path());
  p.root_path = probe.root_path();
  p.matches = std::move(matches);
  return p;
}

std::optional<Project> detect_project(const std::filesystem::path& root, const ProjectProviders& providers,
                                      const DetectOptions& options) {
  DiskProbe probe(root, DiskProbe::DETECTION_MAX_FILE_BYTES);
  return detect_project_with_probe(probe, providers, options);
}

std::filesystem::path lexically_absolute(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  if (raw.empty()) return p;
  std::string base;
  if (raw.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return p;
    base = cwd.native();
  }
  std::string out = raw.front() == '/' ? "/" : base;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    std::string_view part(raw.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (out.empty() || out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (raw.back() == '/' && out.back() != '/') out += '/';
  return out;
}

std::string project_id_for(const std::filesystem::path& root) {
  // The shown name, which is the path itself when it is UTF-8: folders whose names differ only in
  // bytes that are not UTF-8 keep ids of their own.
  const std::string textual = text::name_text(lexically_absolute(root).native());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(textual.data()), textual.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 0xF];
  }
  return id;
}

std::vector<Project> detect_workspace_projects(const std::filesystem::path& root, const ProjectProviders& providers,
                                               const DetectOptions& options) {
  const std::filesystem::path absolute = lexically_absolute(root);
  Walk walk{providers, options, 0, {}};
  walk.visit(absolute, 0);
  if (!walk.kept.empty()) return std::move(walk.kept);
  if (auto p = detect_project(absolute, providers, options)) return {std::move(*p)};
  return {};
}

}  // namespace tovran::toolchain
