#include "tovran-provider-android/run.hpp"

#include <algorithm>
#include <thread>

#include "tovran-provider-android/adb_output.hpp"
#include "tovran-provider-android/gradle.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::android::run {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool exited_zero(const proc::ExecResult& r) { return r.code && *r.code == 0; }

bool component_char(char c, bool after_slash) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || (after_slash && c == '$');
}

}  // namespace

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<std::string> build_arguments(std::string_view variant) { return {"assemble" + gradle::capitalize(variant)}; }
std::vector<std::string> install_arguments(std::string_view variant) { return {"install" + gradle::capitalize(variant)}; }

void nap(std::chrono::milliseconds duration, const ToolchainContext& context) {
  const auto end = Clock::now() + duration;
  while (!context.cancel.is_cancelled()) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

Serial wait_for_device(const std::filesystem::path& adb, const ToolchainContext& context, const WaitRequest& request,
                       const std::function<void(const std::string&)>& progress) {
  if (!request.serial && !request.avd) return Failed{"Tovran does not know which device to wait for."};
  const auto deadline = Clock::now() + request.timeout;
  std::optional<std::string> serial = request.serial;
  bool announced = false;
  while (true) {
    if (Clock::now() >= deadline)
      return Failed{serial ? "The device did not finish booting in time." : "The emulator did not start in time."};
    if (context.cancel.is_cancelled()) return Failed{"Cancelled."};
    std::vector<std::pair<std::string, std::string>> attached;
    auto listing = list_attached(context, adb, false, std::chrono::seconds(10));
    if (exited_zero(listing))
      for (const auto& t : parse_adb_devices(listing.stdout_text))
        if (auto state = t.metadata.find("adbState"); state != t.metadata.end() && state->second.is_string())
          attached.emplace_back(t.id, state->second.get<std::string>());
    if (!serial) {
      for (const auto& [candidate, state] : attached) {
        if (!candidate.starts_with("emulator-")) continue;
        auto name = exec(context, adb, {"-s", candidate, "emu", "avd", "name"}, 5);
        if (!exited_zero(name)) continue;
        if (emulator_avd_name(name.stdout_text) == request.avd) {
          serial = candidate;
          break;
        }
      }
    }
    if (serial) {
      auto found = std::find_if(attached.begin(), attached.end(), [&](const auto& p) { return p.first == *serial; });
      if (found != attached.end() && found->second == "device") {
        if (!announced) progress(*serial + " attached, waiting for Android to finish starting");
        auto booted = exec(context, adb, {"-s", *serial, "shell", "getprop", "sys.boot_completed"}, 10);
        if (text::trim(booted.stdout_text) == "1") return *serial;
        announced = true;
      } else if (found != attached.end() && found->second == "unauthorized") {
        return Failed{"The device has not authorised this computer. Accept the USB debugging prompt on it."};
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    nap(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(2000)), context);
  }
}

std::string explain_install_failure(std::string_view output, const std::string& serial, const std::string& id) {
  std::optional<std::string> code;
  for (std::size_t i = 0; i < output.size();) {
    auto is_code = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!is_code(output[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < output.size() && is_code(output[j])) ++j;
    std::string_view run = output.substr(i, j - i);
    if (run.size() >= 8 && run.starts_with("INSTALL_")) {
      code = std::string(run);
      break;
    }
    i = j;
  }
  const std::string hint = "adb -s " + serial + " uninstall " + id;
  if (code) {
    if (*code == "INSTALL_FAILED_OLDER_SDK") return "The app's minSdk is higher than the Android version on " + serial + ".";
    if (*code == "INSTALL_FAILED_TEST_ONLY") return "The device refused a test-only APK. Update adb (platform-tools).";
    if (*code == "INSTALL_FAILED_USER_RESTRICTED")
      return serial + " refused the install. Allow installing over USB in its Developer options, and accept the prompt on "
                      "the device if one appears.";
    if (*code == "INSTALL_FAILED_NO_MATCHING_ABIS")
      return "The app has no native code for the CPU of " + serial + ". Use a device or emulator with an ABI the app is built for.";
    if (*code == "INSTALL_FAILED_VERSION_DOWNGRADE")
      return serial + " has a newer version of " + id + " than this build. Uninstall it with `" + hint +
             "` and run again, or raise versionCode.";
    if (*code == "INSTALL_FAILED_UPDATE_INCOMPATIBLE" || *code == "INSTALL_PARSE_FAILED_INCONSISTENT_CERTIFICATES")
      return id + " is already on " + serial + ", signed with a different key. Uninstall it with `" + hint +
             "` and run again. Its data goes with it.";
    if (*code == "INSTALL_FAILED_INSUFFICIENT_STORAGE") return serial + " does not have enough free storage for the app.";
    if (*code == "INSTALL_PARSE_FAILED_NO_CERTIFICATES")
      return "The APK is not signed. Give this build type a signingConfig, or run a debug variant.";
  }
  std::optional<std::string> reason, last;
  for (std::string_view line : text::lines(output)) {
    line = text::trim(line);
    if (line.empty()) continue;
    if (!reason && (line.starts_with("Failure") || line.starts_with("adb: failed"))) reason = std::string(line);
    last = std::string(line);
  }
  return "Installing " + id + " on " + serial + " failed: " + reason.value_or(last.value_or("adb did not say why"));
}

std::optional<std::string> install_apk(const std::filesystem::path& adb, const ToolchainContext& context,
                                       const std::string& serial, const std::filesystem::path& apk, const std::string& id) {
  auto result = exec(context, adb, {"-s", serial, "install", "-r", "-t", apk.native()}, 300);
  if (result.killed) return "Cancelled.";
  const std::string output = result.stdout_text + "\n" + result.stderr_text;
  const auto all = text::lines(output);
  const bool said_success = std::any_of(all.begin(), all.end(), [](std::string_view l) { return text::trim(l) == "Success"; });
  if (exited_zero(result) && said_success && output.find("Failure [") == std::string::npos) return std::nullopt;
  return explain_install_failure(output, serial, id);
}

std::optional<std::string> parse_resolved_activity(std::string_view output, const std::string& id) {
  const auto all = text::lines(output);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string_view line = text::trim(*it);
    const auto slash = line.find('/');
    if (slash == std::string_view::npos || line.find('/', slash + 1) != std::string_view::npos) continue;
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line.front()))) continue;
    const std::string_view package = line.substr(0, slash), activity = line.substr(slash + 1);
    if (activity.empty()) continue;
    if (!std::all_of(package.begin(), package.end(), [](char c) { return component_char(c, false); })) continue;
    if (!std::all_of(activity.begin(), activity.end(), [](char c) { return component_char(c, true); })) continue;
    if (package != id) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

LaunchResult launch_app(const std::filesystem::path& adb, const ToolchainContext& context, const std::string& serial,
                        const std::string& id) {
  // Everything after "shell" is one command line for the device's shell: the application id goes
  // as one quoted word so the shell runs nothing it holds.
  const std::string quoted = shell_quoted(id);
  std::optional<std::string> component;
  auto resolved = exec(context, adb,
                       {"-s", serial, "shell", "cmd", "package", "resolve-activity", "--brief", "-a",
                        "android.intent.action.MAIN", "-c", "android.intent.category.LAUNCHER", quoted},
                       20);
  if (exited_zero(resolved)) component = parse_resolved_activity(resolved.stdout_text, id);
  if (component) {
    std::string escaped;
    for (char c : *component) {
      if (c == '$') escaped += '\\';
      escaped += c;
    }
    auto started = exec(context, adb,
                        {"-s", serial, "shell", "am", "start", "-n", escaped, "-a", "android.intent.action.MAIN", "-c",
                         "android.intent.category.LAUNCHER"},
                        30);
    bool error_line = false;
    for (const std::string* stream : {&started.stdout_text, &started.stderr_text})
      for (std::string_view line : text::lines(*stream))
        if (line.starts_with("Error")) error_line = true;
    if (exited_zero(started) && !error_line) return Launched{component};
  }
  auto monkey = exec(context, adb,
                     {"-s", serial, "shell", "monkey", "-p", quoted, "-c", "android.intent.category.LAUNCHER", "1"}, 30);
  if (lower_ascii(monkey.stdout_text + monkey.stderr_text).find("no activities found") != std::string::npos)
    return Failed{id + " is installed on " + serial + ", but it has no launchable activity."};
  if (exited_zero(monkey)) return Launched{component};
  return Failed{id + " could not be started on " + serial + ". It may not be installed."};
}

std::optional<std::string> app_pid(const std::filesystem::path& adb, const ToolchainContext& context,
                                   const std::string& serial, const std::string& id) {
  const std::string quoted = shell_quoted(id);
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (context.cancel.is_cancelled()) return std::nullopt;
    auto result = exec(context, adb, {"-s", serial, "shell", "pidof", "-s", quoted}, 5);
    if (exited_zero(result)) {
      std::string_view out = text::trim_start(result.stdout_text);
      std::string_view word = out.substr(0, out.find_first_of(" \t\r\n\v\f"));
      if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(word);
    }
    nap(std::chrono::milliseconds(250), context);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

DeviceSpec parse_device_profile(std::string_view output) {
  const Properties props = parse_getprop(output);
  DeviceSpec profile;
  std::optional<std::string_view> list;
  if (auto it = props.find("ro.product.cpu.abilist"); it != props.end() && !it->second.empty()) list = it->second;
  else if (auto abi = props.find("ro.product.cpu.abi"); abi != props.end()) list = abi->second;
  if (list) {
    std::string_view rest = *list;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = text::trim(rest.substr(0, comma));
      if (!piece.empty()) profile.abis.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto sdk = props.find("ro.build.version.sdk"); sdk != props.end()) profile.api_level = parse_u32(text::trim(sdk->second));
  if (auto name = props.find("ro.build.version.codename"); name != props.end()) {
    std::string_view c = text::trim(name->second);
    if (!c.empty() && c != "REL") profile.codename = std::string(c);
  }
  return profile;
}

DeviceSpec device_profile(const std::filesystem::path& adb, const ToolchainContext& context, const std::string& serial) {
  auto result = exec(context, adb, {"-s", serial, "shell", "getprop"}, 10);
  if (!exited_zero(result)) return {};
  return parse_device_profile(result.stdout_text);
}

}  // namespace tovran::provider::android::run
