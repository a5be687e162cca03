#include "tovran-provider-android/setup.hpp"

#include <sys/stat.h>

#include "tovran-provider-android/adb_output.hpp"
#include "tovran-provider-android/files.hpp"
#include "tovran-provider-android/sdk.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::android::setup {
namespace {

namespace fs = std::filesystem;

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string broken_entry(const fs::path& d) {
  return "local.properties points the build at " + text::lossy_utf8(d.native()) + ", which does not exist.";
}

}  // namespace

std::optional<fs::path> gradle_root(const fs::path& project) {
  for (const fs::path& dir : {project, project / "android"})
    if (regular_file(dir / "settings.gradle.kts") || regular_file(dir / "settings.gradle")) return dir;
  return std::nullopt;
}

std::optional<fs::path> local_sdk_dir(std::string_view text) {
  for (std::string_view line : text::lines(text)) {
    line = text::trim(line);
    if (!line.starts_with("sdk.dir")) continue;
    std::string_view rest = text::trim_start(line.substr(7));
    if (rest.empty() || (rest.front() != '=' && rest.front() != ':')) continue;
    rest = text::trim(rest.substr(1));
    if (rest.empty()) continue;
    std::string value;
    bool cut = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        if (i + 1 == rest.size()) {
          cut = true;
          break;
        }
        value += rest[++i];
      } else {
        value += rest[i];
      }
    }
    if (cut && value.empty()) continue;
    return fs::path(value);
  }
  return std::nullopt;
}

fs::path default_sdk(const toolchain::ToolchainContext& context) {
  auto known = well_known_sdk_paths(context);
  return known.empty() ? context.home / "Android/Sdk" : known.front();
}

bool has_package(const fs::path& sdk, const std::string& package) {
  std::error_code ec;
  fs::directory_iterator it(sdk / package, ec);
  return !ec && it != fs::directory_iterator();
}

std::string package_label(const std::string& package) {
  if (package.starts_with("platforms/android-")) return "Android SDK Platform " + package.substr(18);
  if (package.starts_with("build-tools/")) return "Android SDK Build-Tools " + package.substr(12);
  if (package.starts_with("ndk/")) return "NDK " + package.substr(4);
  if (package == "platform-tools") return "Android SDK Platform-Tools";
  if (package == "emulator") return "Android Emulator";
  return package;
}

SetupReport check_setup(const SetupInput& input) {
  SetupReport report;
  // The kernel reads a path up to its first NUL: "/x/notes.txt\0" would read notes.txt as the
  // settings script, local.properties and the build script.
  if (input.project.find('\0') == std::string::npos) report.gradle_root = gradle_root(input.project);
  if (!report.gradle_root) {
    report.sdk = input.detected_sdk;
    report.install_to = input.detected_sdk.value_or(input.install_to);
    return report;
  }
  report.needs = project_needs(*report.gradle_root);

  std::optional<fs::path> broken;
  if (auto props = read_build_file(*report.gradle_root / "local.properties"))
    if (auto d = local_sdk_dir(*props)) {
      if (is_folder(*d)) report.sdk = *d, report.sdk_source = SdkSource::local_properties;
      else broken = *d;
    }
  if (!report.sdk && !broken) {
    for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
      auto value = input.env(variable);
      if (value && !value->empty() && is_folder(*value)) {
        report.sdk = fs::path(*value);
        report.sdk_source = SdkSource::environment;
        break;
      }
    }
  }

  if (report.sdk) {
    report.install_to = *report.sdk;
  } else if (input.detected_sdk) {
    report.sdk = input.detected_sdk;
    report.install_to = *input.detected_sdk;
    report.issues.push_back({"sdk_dir",
                             broken ? broken_entry(*broken)
                                    : "The build cannot find the Android SDK: local.properties has no sdk.dir and ANDROID_HOME is not set.",
                             {}, *input.detected_sdk});
  } else {
    report.install_to = input.install_to;
    report.issues.push_back({"no_sdk", "There is no Android SDK on this machine.", {"platform-tools"}, std::nullopt});
    report.issues.push_back({"sdk_dir", broken ? broken_entry(*broken) : "local.properties will need sdk.dir once the SDK is installed.",
                             {}, input.install_to});
  }

  const std::pair<const std::set<std::string>*, std::pair<const char*, const char*>> needed[] = {
      {&report.needs.compile_sdks, {"platforms/android-", "The project compiles against it."}},
      {&report.needs.build_tools, {"build-tools/", "The project names it as buildToolsVersion."}},
      {&report.needs.ndk, {"ndk/", "The project names it as ndkVersion."}},
  };
  for (const auto& [set, how] : needed) {
    for (const auto& value : *set) {
      const std::string package = how.first + value;
      if (report.sdk && has_package(*report.sdk, package)) continue;
      report.issues.push_back({"missing_package", package_label(package) + " is not installed. " + how.second, {package}, std::nullopt});
    }
  }
  if (report.sdk) {
    if (!has_package(*report.sdk, "platform-tools"))
      report.issues.push_back({"missing_package", "Android SDK Platform-Tools is not installed. Installing an app needs adb from it.",
                               {"platform-tools"}, std::nullopt});
    if (!has_package(*report.sdk, "emulator"))
      report.issues.push_back({"no_emulator", "The Android Emulator is not installed. A phone on a cable works without it.",
                               {"emulator"}, std::nullopt});
    if (!regular_file(*report.sdk / "licenses" / "android-sdk-license"))
      report.issues.push_back({"licenses",
                               "The Android SDK licenses have not been accepted, so Gradle cannot download a part it finds "
                               "missing. Accept them once in a terminal with: sdkmanager --licenses",
                               {}, std::nullopt});
  }
  return report;
}

SetupReport check_machine(const std::string& project, const std::optional<fs::path>& sdk,
                          const toolchain::ToolchainContext& context) {
  SetupInput input;
  input.install_to = default_sdk(context);
  input.detected_sdk = sdk;
  input.project = project;
  input.env = [&context](const std::string& name) { return context.env(name); };
  return check_setup(input);
}

}  // namespace tovran::provider::android::setup
