#include "tovran-provider-android/sdk.hpp"

#include <sys/stat.h>

#include "tovran-work/text.hpp"

namespace tovran::provider::android {
namespace {

using toolchain::Platform;
using toolchain::ToolchainSource;

std::string exe(std::string name, Platform platform, const char* suffix) {
  if (platform == Platform::windows) name += suffix;
  return name;
}

// Only absolute folders are candidates: an empty or relative variable (or an unset HOME) would
// name a folder under the host's working folder, often the project just opened, and its
// "platform-tools/adb" would run merely because the project was opened.
bool absolute_candidate(const std::filesystem::path& p, Platform platform) {
  const std::string& s = p.native();
  if (platform != Platform::windows) return !s.empty() && s.front() == '/';
  return s.size() >= 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

}  // namespace

bool is_executable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

std::vector<std::filesystem::path> well_known_sdk_paths(const toolchain::ToolchainContext& context) {
  switch (context.platform) {
    case Platform::macos: return {context.home / "Library/Android/sdk"};
    case Platform::linux: return {context.home / "Android/Sdk", context.home / "Android/sdk", "/usr/lib/android-sdk"};
    case Platform::windows:
      if (auto local = context.env("LOCALAPPDATA")) return {std::filesystem::path(*local) / "Android/Sdk"};
      return {};
  }
  return {};
}

std::filesystem::path cmdline_tool(std::string_view tool, Platform platform) {
  return std::filesystem::path("cmdline-tools") / "latest" / "bin" / exe(std::string(tool), platform, ".bat");
}

std::optional<std::string> parse_adb_version(std::string_view text) {
  constexpr std::string_view marker = "Version ";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  std::size_t n = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

std::optional<toolchain::ToolchainInstallation> AndroidToolchainProvider::detect(const toolchain::ToolchainContext& context) const {
  const std::string adb = exe("adb", context.platform, ".exe");
  std::vector<std::pair<std::filesystem::path, ToolchainSource>> candidates;
  for (const char* variable : {"ANDROID_SDK_ROOT", "ANDROID_HOME"})
    if (auto value = context.env(variable)) candidates.emplace_back(*value, ToolchainSource::environment);
  for (auto& p : well_known_sdk_paths(context)) candidates.emplace_back(std::move(p), ToolchainSource::well_known);

  for (const auto& [root, source] : candidates) {
    if (!absolute_candidate(root, context.platform)) continue;
    const auto adb_path = root / "platform-tools" / adb;
    if (!is_executable(adb_path)) continue;
    toolchain::ToolchainInstallation out;
    out.toolchain_id = "android";
    out.root_path = root;
    out.source = source;
    out.tools["adb"] = adb_path;
    const std::pair<const char*, std::filesystem::path> optional_tools[] = {
        {"emulator", std::filesystem::path("emulator") / exe("emulator", context.platform, ".exe")},
        {"sdkmanager", cmdline_tool("sdkmanager", context.platform)},
        {"avdmanager", cmdline_tool("avdmanager", context.platform)},
    };
    for (const auto& [name, relative] : optional_tools)
      if (is_executable(root / relative)) out.tools[name] = root / relative;
    if (auto printed = context.try_exec(adb_path.native(), {"version"})) out.version = parse_adb_version(*printed);
    return out;
  }
  return std::nullopt;
}

toolchain::ValidationResult AndroidToolchainProvider::validate(const toolchain::ToolchainInstallation& installation,
                                                               const toolchain::ToolchainContext&) const {
  std::vector<toolchain::Problem> problems;
  if (!installation.tools.contains("emulator"))
    problems.push_back({"The Android emulator is not installed.", "Install it with: sdkmanager --install emulator",
                        toolchain::Severity::info});
  if (!installation.tools.contains("sdkmanager"))
    problems.push_back({"Android command-line tools are not installed.",
                        "Install the \"Android SDK Command-line Tools\" package.", toolchain::Severity::info});
  return toolchain::ValidationResult::of(std::move(problems));
}

std::vector<toolchain::Capability> AndroidToolchainProvider::capabilities() const {
  using C = toolchain::Capability;
  return {C::build, C::run, C::test, C::debug, C::install, C::devices, C::emulators, C::profiling};
}

}  // namespace tovran::provider::android
