#include "tovran-provider-apple/needs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "tovran-provider-apple/tools.hpp"
#include "tovran-toolchain/probe.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::apple::setup {
namespace {

namespace fs = std::filesystem;

// Project files are outside input: read as regular files only, bounded, valid UTF-8.
constexpr std::uint64_t kMaxProjectFile = 32 * 1024 * 1024;

std::optional<std::string> read_text(const fs::path& folder, const fs::path& relative) {
  return toolchain::DiskProbe(folder, kMaxProjectFile).read_file(relative);
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Non-empty dot-separated runs of the digits 0-9.
bool dotted_digits(std::string_view v) {
  if (v.empty()) return false;
  std::size_t run = 0;
  for (char c : v) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

std::vector<std::uint32_t> version_parts(std::string_view v) {
  std::vector<std::uint32_t> out;
  while (true) {
    auto cut = v.find('.');
    std::string_view part = text::trim(v.substr(0, cut));
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) n = 0;
    out.push_back(n);
    if (cut == std::string_view::npos) break;
    v.remove_prefix(cut + 1);
  }
  return out;
}

struct Listing {
  std::vector<std::string> workspaces, projects;
};

std::optional<Listing> list_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(text::lossy_utf8(it->path().filename().native()));
  }
  std::sort(names.begin(), names.end());
  Listing out;
  for (auto& n : names) {
    if (n.ends_with(".xcworkspace")) out.workspaces.push_back(n);
    else if (n.ends_with(".xcodeproj")) out.projects.push_back(n);
  }
  return out;
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<SimPlatform> platform_word(std::string_view w) {
  if (w == "iphoneos" || w == "iphonesimulator") return SimPlatform::ios;
  if (w == "appletvos" || w == "appletvsimulator") return SimPlatform::tvos;
  if (w == "watchos" || w == "watchsimulator") return SimPlatform::watchos;
  if (w == "xros" || w == "xrsimulator") return SimPlatform::visionos;
  return std::nullopt;
}

std::optional<SimPlatform> deployment_key(std::string_view key) {
  if (key == "IPHONEOS_DEPLOYMENT_TARGET") return SimPlatform::ios;
  if (key == "TVOS_DEPLOYMENT_TARGET") return SimPlatform::tvos;
  if (key == "WATCHOS_DEPLOYMENT_TARGET") return SimPlatform::watchos;
  if (key == "XROS_DEPLOYMENT_TARGET") return SimPlatform::visionos;
  return std::nullopt;
}

// The code point at `pos` and its length; a byte that starts no valid sequence counts as one
// character that is not white space.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (n == 0 || pos + n > s.size() || !text::is_valid_utf8(s.substr(pos, n))) return {0, 1};
  std::size_t p = pos;
  return {text::next_code_point(s, p), n};
}

// Words split at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto [c, len] = char_at(s, pos);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

void Targets::deploy_at_least(SimPlatform platform, const std::string& version) {
  for (auto& [p, v] : deploy) {
    if (p != platform) continue;
    if (older(version, v)) v = version;
    return;
  }
  deploy.emplace_back(platform, version);
}

std::optional<std::string> Targets::target_of(SimPlatform platform) const {
  for (const auto& [p, v] : deploy)
    if (p == platform) return v;
  return std::nullopt;
}

bool older(std::string_view a, std::string_view b) {
  auto x = version_parts(a), y = version_parts(b);
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i];
  return false;
}

std::optional<SimPlatform> chosen_platform(const ProjectNeeds& needs) {
  const auto& platforms = needs.targets.platforms;
  if (platforms.contains(SimPlatform::ios)) return SimPlatform::ios;
  if (!needs.targets.macos && !platforms.empty()) return *platforms.begin();
  return std::nullopt;
}

std::vector<std::string> workspace_projects(std::string_view text) {
  constexpr std::string_view marker = "location = \"";
  std::vector<std::string> out;
  auto at = text.find(marker);
  while (at != std::string_view::npos) {
    text.remove_prefix(at + marker.size());
    at = text.find(marker);
    std::string_view piece = text.substr(0, at);
    piece = piece.substr(0, piece.find('"'));
    auto colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view location = piece.substr(colon + 1);
    if (!location.ends_with(".xcodeproj")) continue;
    bool pods = false;
    std::string_view rest = location;
    while (true) {
      auto slash = rest.find('/');
      if (rest.substr(0, slash) == "Pods") pods = true;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!pods) out.emplace_back(location);
  }
  return out;
}

void read_pbxproj(std::string_view text, Targets& targets) {
  std::vector<std::pair<SimPlatform, std::string>> candidates;
  for (std::string_view line : text::lines(text)) {
    line = text::trim(line);
    auto eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_quotes(text::trim(line.substr(0, eq)));
    std::string_view value = line.substr(eq + 3);
    while (value.ends_with(';')) value.remove_suffix(1);
    value = trim_quotes(text::trim(value));
    if (key == "SDKROOT" || key == "SUPPORTED_PLATFORMS") {
      for (std::string_view w : words(value)) {
        if (w == "macosx") targets.macos = true;
        else if (auto p = platform_word(w)) targets.platforms.insert(*p);
      }
    } else if (auto p = deployment_key(key)) {
      if (dotted_digits(value)) candidates.emplace_back(*p, std::string(value));
    }
  }
  for (const auto& [platform, version] : candidates)
    if (targets.platforms.contains(platform)) targets.deploy_at_least(platform, version);
}

void read_package(std::string_view text, Targets& targets) {
  bool any = false;
  for (SimPlatform platform : kSimPlatforms) {
    const std::string_view pattern = package_pattern(platform);
    auto at = text.find(pattern);
    if (at == std::string_view::npos) continue;
    any = true;
    targets.platforms.insert(platform);
    std::string_view argument = text.substr(at + pattern.size());
    argument = argument.substr(0, argument.find(pattern));
    argument = text::trim(argument.substr(0, argument.find(')')));
    std::string version;
    if (argument.starts_with(".v")) {
      version = argument.substr(2);
      std::replace(version.begin(), version.end(), '_', '.');
    } else {
      version = trim_quotes(argument);
    }
    if (dotted_digits(version)) targets.deploy_at_least(platform, version);
  }
  if (!any || text.find(".macOS(") != std::string_view::npos) targets.macos = true;
}

std::optional<ProjectNeeds> project_needs(const fs::path& root) {
  for (const fs::path& dir : {root, root / "ios"}) {
    auto listing = list_folder(dir);
    if (!listing) continue;
    const bool xcode = !listing->workspaces.empty() || !listing->projects.empty();
    if (!xcode && !regular_file_at(dir / "Package.swift")) continue;

    ProjectNeeds needs;
    needs.dir = dir;
    needs.xcode = xcode;
    std::vector<fs::path> projects;
    for (const auto& p : listing->projects) projects.push_back(dir / p);
    for (const auto& w : listing->workspaces) {
      auto data = read_text(dir / w, "contents.xcworkspacedata");
      if (!data) continue;
      for (const auto& location : workspace_projects(*data)) projects.push_back(dir / location);
    }
    std::sort(projects.begin(), projects.end());
    projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
    for (const auto& p : projects)
      if (auto pbx = read_text(p, "project.pbxproj")) read_pbxproj(*pbx, needs.targets);
    if (!xcode)
      if (auto package = read_text(dir, "Package.swift")) read_package(*package, needs.targets);
    needs.container = !listing->workspaces.empty() ? listing->workspaces.front()
                      : !listing->projects.empty() ? listing->projects.front()
                                                   : "Package.swift";
    return needs;
  }
  return std::nullopt;
}

}  // namespace tovran::provider::apple::setup
