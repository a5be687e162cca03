#include "tovran-provider-android/devices.hpp"

#include "tovran-provider-android/adb_output.hpp"
#include "tovran-provider-android/files.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::android {

namespace {

enum class Output { text, bytes };

proc::ExecResult exec_for(const toolchain::ToolchainContext& context, const std::filesystem::path& program,
                          const std::vector<std::string>& arguments, std::chrono::nanoseconds timeout,
                          Output output = Output::text) {
  proc::ExecOptions options;
  options.timeout = timeout;
  options.max_output = proc::kOutputCap;
  options.cancel = context.cancel;
  std::string raw;
  if (output == Output::bytes) options.on_stdout = [&raw](std::string_view bytes) { raw.append(bytes); };
  auto result = (*context.runner)(program.native(), arguments, options);
  // A runner that answers without a process gives its output as text.
  if (output == Output::bytes && result.stdout_text.empty()) result.stdout_text = std::move(raw);
  return result;
}

}  // namespace

proc::ExecResult run::exec(const toolchain::ToolchainContext& context, const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, unsigned seconds) {
  return exec_for(context, program, arguments, std::chrono::seconds(seconds));
}

proc::ExecResult run::list_attached(const toolchain::ToolchainContext& context, const std::filesystem::path& adb,
                                    bool long_form, std::chrono::nanoseconds timeout) {
  std::vector<std::string> arguments{"devices"};
  if (long_form) arguments.push_back("-l");
  return exec_for(context, adb, arguments, timeout, Output::bytes);
}

namespace devices {
namespace {

// `run` cut short by the listing's deadline; nothing once the deadline has passed.
std::optional<std::string> run_until(const ToolchainContext& context, const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments, unsigned seconds, Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero() || context.cancel.is_cancelled()) return std::nullopt;
  const auto timeout = std::min<std::chrono::nanoseconds>(std::chrono::seconds(seconds), left);
  auto result = exec_for(context, program, arguments, timeout);
  if (!result.code || *result.code != 0) return std::nullopt;
  return std::move(result.stdout_text);
}

using toolchain::RunTargetKind;
using toolchain::RunTargetState;

std::optional<std::string> first_nonblank_line(std::string_view text) {
  for (std::string_view line : text::lines(text)) {
    line = text::trim(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

// The "target=" line of an AVD's .ini file as a "Based on" detail.
AvdDetails ini_details(const std::filesystem::path& folder, const std::string& name) {
  AvdDetails details;
  auto text = read_build_file(folder / (name + ".ini"));
  if (!text) return details;
  for (std::string_view line : text::lines(*text)) {
    if (!line.starts_with("target=")) continue;
    std::string_view rest = text::trim(line.substr(7));
    details["Based on"] = rest.starts_with("android-") ? "API " + std::string(rest.substr(8)) : std::string(rest);
    break;
  }
  return details;
}

}  // namespace

std::optional<std::filesystem::path> tool(const ToolchainInstallation& installation, const std::string& name) {
  auto it = installation.tools.find(name);
  if (it == installation.tools.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> run(const ToolchainContext& context, const std::filesystem::path& program,
                               const std::vector<std::string>& arguments, unsigned seconds) {
  auto result = run::exec(context, program, arguments, seconds);
  if (!result.code || *result.code != 0) return std::nullopt;
  return std::move(result.stdout_text);
}

std::vector<RunTarget> list_devices(const ToolchainInstallation& installation, const ToolchainContext& context,
                                    Deadline deadline) {
  auto adb = tool(installation, "adb");
  if (!adb) return {};
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero() || context.cancel.is_cancelled()) return {};
  auto result = run::list_attached(context, *adb, true, std::min<std::chrono::nanoseconds>(std::chrono::seconds(10), left));
  if (!result.code || *result.code != 0) return {};
  return parse_adb_devices(result.stdout_text);
}

std::vector<RunTarget> list_avds(const ToolchainInstallation& installation, const ToolchainContext& context,
                                 Deadline deadline) {
  if (auto avdmanager = tool(installation, "avdmanager"))
    if (auto out = run_until(context, *avdmanager, {"list", "avd"}, 20, deadline)) return parse_avd_list(*out);
  auto emulator = tool(installation, "emulator");
  if (!emulator) return {};
  auto out = run_until(context, *emulator, {"-list-avds"}, 15, deadline);
  if (!out) return {};
  std::filesystem::path folder = context.home / ".android" / "avd";
  if (auto home = context.env("ANDROID_AVD_HOME"); home && !home->empty()) folder = *home;
  std::vector<RunTarget> targets;
  for (const auto& name : parse_avd_names(*out)) targets.push_back(avd_target(name, ini_details(folder, name)));
  return targets;
}

std::vector<RunTarget> list_emulators(const ToolchainInstallation& installation, const ToolchainContext& context,
                                      const std::vector<RunTarget>& devices, Deadline deadline) {
  auto avds = list_avds(installation, context, deadline);
  std::vector<RunTarget> running;
  for (const auto& d : devices)
    if (d.kind == RunTargetKind::emulator) running.push_back(d);
  std::map<std::string, std::string> names;
  if (auto adb = tool(installation, "adb")) {
    for (const auto& emulator : running) {
      const std::string serial = serial_of(emulator);
      if (auto out = run_until(context, *adb, {"-s", serial, "emu", "avd", "name"}, 5, deadline))
        if (auto name = emulator_avd_name(*out)) names[serial] = *name;
    }
  }
  return merge_emulator_targets(std::move(avds), std::move(running), names);
}

std::vector<RunTarget> list_targets(const ToolchainInstallation& installation, const ToolchainContext& context,
                                    Deadline deadline) {
  auto all = list_devices(installation, context, deadline);
  auto emulators = list_emulators(installation, context, all, deadline);
  std::vector<RunTarget> kept;
  for (auto& t : all)
    if (t.kind == RunTargetKind::device) kept.push_back(std::move(t));
  if (auto adb = tool(installation, "adb")) {
    for (auto& t : kept) {
      if (t.state != RunTargetState::online) continue;
      auto out = run_until(context, *adb, {"-s", serial_of(t), "shell", "getprop"}, 15, deadline);
      if (!out) continue;
      const Properties props = parse_getprop(*out);
      if (auto model = props.find("ro.product.model"); model != props.end() && !model->second.empty()) t.name = model->second;
      auto release = props.find("ro.build.version.release");
      auto sdk = props.find("ro.build.version.sdk");
      if (release != props.end() && sdk != props.end())
        t.description = "Android " + release->second + " (API " + sdk->second + ")";
      else if (release != props.end())
        t.description = "Android " + release->second;
      for (const auto& [k, v] : props) t.metadata[k] = v;
    }
  }
  sort_targets(kept);
  kept.insert(kept.end(), std::make_move_iterator(emulators.begin()), std::make_move_iterator(emulators.end()));
  return kept;
}

std::optional<std::string> stop_emulator(const ToolchainInstallation& installation, const std::string& serial,
                                         const ToolchainContext& context) {
  auto adb = tool(installation, "adb");
  if (!adb) return "adb is not available.";
  auto result = run::exec(context, *adb, {"-s", serial, "emu", "kill"}, 10);
  if (result.code && *result.code == 0) return std::nullopt;
  if (auto line = first_nonblank_line(result.stderr_text)) return line;
  if (auto line = first_nonblank_line(result.stdout_text)) return line;
  return "adb could not stop " + serial + ".";
}

std::optional<EmulatorCommand> emulator_launch(const ToolchainInstallation& installation, const std::string& avd) {
  auto emulator = tool(installation, "emulator");
  if (!emulator || !emulator->has_parent_path()) return std::nullopt;
  return EmulatorCommand{*emulator, {"-avd", avd}, emulator->parent_path()};
}

}  // namespace devices
}  // namespace tovran::provider::android
