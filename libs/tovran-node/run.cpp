// The run steps: the run token, and the Android and Apple steps of an app run. Each step takes
// the token once, when its work starts, so runCancel stops exactly the steps of its run. Steps
// that wait on a tool or a device wait on the module's pool for tools, never on the host's few
// workers nor beside git's calls: an install may take minutes, and the host's exit never waits
// for one.

#include <optional>
#include <string>
#include <vector>

#include "tovran-node/families.hpp"
#include "tovran-provider-android/run.hpp"
#include "tovran-provider-apple/run.hpp"
#include "tovran-work/names.hpp"
#include "tovran-workspace/run_token.hpp"

namespace tovran::node {
namespace {

namespace android_run = provider::android::run;
namespace apple_run = provider::apple::run;

std::string text_of(const std::filesystem::path& p) { return text::name_text(p.native()); }

toolchain::ToolchainContext step_context() { return workspace::run_token::context(toolchain::ToolchainContext::real()); }

struct DeviceReady {
  std::optional<Name> serial;
  std::optional<std::string> error;
};
struct LaunchOutcome {
  std::optional<std::string> component, error;
};
struct ApkOutput {
  std::string application_id, apk;
};
struct ProductInfo {
  std::string app_path, bundle_id;
};

}  // namespace

template <>
struct ToJs<DeviceReady> {
  static napi_value convert(napi_env env, const DeviceReady& v) {
    return Object(env).set("ok", !v.error).set("serial", v.serial).set("error", v.error).value();
  }
};
template <>
struct ToJs<LaunchOutcome> {
  static napi_value convert(napi_env env, const LaunchOutcome& v) {
    return Object(env).set("ok", !v.error).set("component", v.component).set("error", v.error).value();
  }
};
template <>
struct ToJs<ApkOutput> {
  static napi_value convert(napi_env env, const ApkOutput& v) {
    return Object(env).set("applicationId", v.application_id).set("apk", v.apk).value();
  }
};
template <>
struct ToJs<android_run::DeviceSpec> {
  static napi_value convert(napi_env env, const android_run::DeviceSpec& v) {
    return Object(env).set("abis", v.abis).set("apiLevel", v.api_level).set("codename", v.codename).value();
  }
};
template <>
struct ToJs<ProductInfo> {
  static napi_value convert(napi_env env, const ProductInfo& v) {
    return Object(env).set("appPath", v.app_path).set("bundleId", v.bundle_id).value();
  }
};

void register_run(Registry& r) {
  r.sync("runBegin", [] { workspace::run_token::begin(); });
  r.sync("runCancel", [] { workspace::run_token::cancel(); });
  r.sync("androidBuildArguments", [](std::string variant) { return android_run::build_arguments(variant); });
  r.sync("androidInstallArguments", [](std::string variant) { return android_run::install_arguments(variant); });
  r.tool("androidWaitForDevice", [](Name adb, std::optional<Name> serial, std::optional<std::string> avd,
                                          std::optional<std::string> task_id, std::optional<uint32_t> timeout_ms) {
    android_run::WaitRequest request{bytes_of(serial), avd, std::chrono::milliseconds(timeout_ms.value_or(300000))};
    // Progress goes to the task's stream without ever waiting: a full queue must not hold a
    // worker, nor keep the step from its deadline or a cancel.
    auto result = android_run::wait_for_device(adb.bytes, step_context(), request, [&task_id](const std::string& line) {
      if (task_id) task_log(*task_id, line + "\n");
    });
    if (auto* ready = std::get_if<std::string>(&result)) return DeviceReady{Name{*ready}, std::nullopt};
    return DeviceReady{std::nullopt, std::get<android_run::Failed>(result).error};
  });
  r.tool("androidInstallApk", [](Name adb, Name serial, Name apk, std::string application_id) {
    return DeviceOutcome{android_run::install_apk(adb.bytes, step_context(), serial.bytes, apk.bytes, application_id)};
  });
  r.tool("androidLaunchApp", [](Name adb, Name serial, std::string application_id) {
    auto result = android_run::launch_app(adb.bytes, step_context(), serial.bytes, application_id);
    if (auto* launched = std::get_if<android_run::Launched>(&result)) return LaunchOutcome{launched->component, std::nullopt};
    return LaunchOutcome{std::nullopt, std::get<android_run::Failed>(result).error};
  });
  r.tool("androidAppPid", [](Name adb, Name serial, std::string application_id) {
    return android_run::app_pid(adb.bytes, step_context(), serial.bytes, application_id);
  });
  r.background("androidApkOutput", [](Name module, std::string variant, std::vector<std::string> abis) -> std::optional<ApkOutput> {
    auto built = android_run::read_apk_output(module.bytes, variant, abis);
    if (!built) return std::nullopt;
    return ApkOutput{built->application_id, text_of(built->apk)};
  });
  r.tool("androidDeviceProfile", [](Name adb, Name serial) {
    return android_run::device_profile(adb.bytes, step_context(), serial.bytes);
  });
  r.tool("appleInstallApp", [](std::string udid, Name app_path, bool simulator) {
    return DeviceOutcome{apple_run::install_app(!simulator, udid, app_path.bytes, step_context())};
  });
  r.tool("appleLaunchApp", [](std::string udid, std::string bundle_id, bool simulator) {
    return DeviceOutcome{apple_run::launch_app(!simulator, udid, bundle_id, step_context())};
  });
  r.tool("applePrepareSimulator", [](std::string udid, bool show) {
    auto context = step_context();
    auto error = apple_run::wait_for_simulator(udid, context);
    if (!error && show) apple_run::show_simulator(context);
    return DeviceOutcome{error};
  });
  r.tool("appleProductInfo", [](Arguments args, Name dir) -> std::optional<ProductInfo> {
    auto info = apple_run::product_info(args, dir.bytes, step_context());
    if (!info) return std::nullopt;
    return ProductInfo{text_of(info->first), info->second};
  });
}

}  // namespace tovran::node
