// The workspace, toolchain, setup and device-control functions: thin conversions around the
// workspace library, whose state and queries are plain C++. The queries run developer tools
// (detection, device listings, setup checks of up to minutes), so they wait on the module's pool
// for tools, never on the host's few workers nor beside git's calls.

#include <optional>
#include <string>
#include <vector>

#include "tovran-node/casing.hpp"
#include "tovran-node/families.hpp"
#include "tovran-provider-android/setup.hpp"
#include "tovran-provider-apple/setup.hpp"
#include "tovran-provider-flutter/setup.hpp"
#include "tovran-toolchain/json.hpp"
#include "tovran-work/names.hpp"
#include "tovran-workspace/control.hpp"
#include "tovran-workspace/queries.hpp"
#include "tovran-workspace/registry.hpp"
#include "tovran-workspace/state.hpp"

namespace tovran::node {
namespace {

using toolchain::Json;
using workspace::registry;

std::string text_of(const std::filesystem::path& p) { return text::name_text(p.native()); }

// Every provider reads below a project's root, and the kernel reads a path up to its first NUL:
// "/x/notes.txt\0" would have notes.txt read as the project's settings and build scripts.
std::optional<std::string> nul_in_root(const Json& projects) {
  if (!projects.is_array()) return std::nullopt;
  for (const Json& project : projects) {
    if (!project.is_object()) continue;
    const auto root = project.find("root_path");
    if (root != project.end() && root->is_string() && root->get_ref<const std::string&>().find('\0') != std::string::npos)
      return "a root path holds a NUL byte";
  }
  return std::nullopt;
}

// A record list through its JSON form and `camel`; a record whose JSON cannot be made is written
// as null rather than failing the whole list.
template <class T>
Json camel_list(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) {
    auto json = toolchain::to_json(item);
    out.push_back(json ? camel(std::move(*json)) : Json(nullptr));
  }
  return out;
}

Json installation_json(const toolchain::ToolchainInstallation& found) {
  Json record = toolchain::to_json(found).value_or(Json::object());
  // Tools keep the names they are known by; `camel` would re-key them.
  Json tools = std::move(record["tools"]);
  Json j = camel(std::move(record));
  j["tools"] = std::move(tools);
  return j;
}

Json toolchain_statuses(const std::vector<workspace::ToolchainStatus>& list) {
  Json out = Json::array();
  for (const auto& s : list) {
    Json j = {{"id", s.id}, {"name", s.name}, {"installed", s.installed}, {"problems", Json::array()}};
    for (const auto& p : s.problems) {
      Json problem = {{"severity", toolchain::word(p.severity)}, {"message", p.message}};
      if (p.remedy) problem["remedy"] = *p.remedy;
      j["problems"].push_back(std::move(problem));
    }
    if (s.installation) {
      j["rootPath"] = text_of(s.installation->root_path);
      j["source"] = toolchain::word(s.installation->source);
      if (s.installation->version) j["version"] = *s.installation->version;
    }
    out.push_back(std::move(j));
  }
  return out;
}

struct EmulatorLaunch {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
};

}  // namespace

template <>
struct ToJs<EmulatorLaunch> {
  static napi_value convert(napi_env env, const EmulatorLaunch& v) {
    return Object(env).set("command", v.command).set("args", v.args).set("cwd", v.cwd).value();
  }
};

namespace {

const char* sim_platform_name(provider::apple::SimPlatform p) { return provider::apple::display_name(p); }

}  // namespace

template <>
struct ToJs<provider::apple::setup::SetupReport> {
  static napi_value convert(napi_env env, const provider::apple::setup::SetupReport& r) {
    napi_value issues = js_array(env, r.issues.size());
    for (std::size_t i = 0; i < r.issues.size(); ++i) {
      const auto& issue = r.issues[i];
      Object o(env);
      o.set("code", issue.code).set("message", issue.message).set("command", issue.command);
      if (issue.download) o.set("download", sim_platform_name(*issue.download));
      if (issue.simulator)
        o.set("simulator", Object(env)
                               .set("name", issue.simulator->name)
                               .set("deviceType", issue.simulator->device_type)
                               .set("runtime", issue.simulator->runtime)
                               .value());
      js_set_element(env, issues, static_cast<uint32_t>(i), o.value());
    }
    Object out(env);
    out.set("runtimes", r.runtimes).set("issues", issues);
    if (r.needs) out.set("root", text_of(r.needs->dir)).set("container", r.needs->container);
    out.set("developerDir", r.developer_dir);
    if (r.platform) out.set("platform", sim_platform_name(*r.platform));
    out.set("deploymentTarget", r.deployment_target);
    return out.value();
  }
};

template <>
struct ToJs<provider::android::setup::SetupReport> {
  static napi_value convert(napi_env env, const provider::android::setup::SetupReport& r) {
    napi_value issues = js_array(env, r.issues.size());
    for (std::size_t i = 0; i < r.issues.size(); ++i) {
      const auto& issue = r.issues[i];
      std::optional<std::string> sdk_dir;
      if (issue.sdk_dir) sdk_dir = text_of(*issue.sdk_dir);
      js_set_element(env, issues, static_cast<uint32_t>(i),
                     Object(env).set("code", issue.code).set("message", issue.message).set("packages", issue.packages).set("sdkDir", sdk_dir).value());
    }
    const std::vector<std::string> compile_sdks(r.needs.compile_sdks.begin(), r.needs.compile_sdks.end());
    Object out(env);
    out.set("installTo", text_of(r.install_to))
        .set("compileSdks", compile_sdks)
        .set("unreadCompileSdks", r.needs.unread_compile_sdks)
        .set("issues", issues);
    if (r.gradle_root) out.set("gradleRoot", text_of(*r.gradle_root));
    if (r.sdk) out.set("sdk", text_of(*r.sdk));
    using provider::android::setup::SdkSource;
    if (r.sdk_source == SdkSource::local_properties) out.set("sdkSource", "local.properties");
    if (r.sdk_source == SdkSource::environment) out.set("sdkSource", "environment");
    return out.value();
  }
};

template <>
struct ToJs<provider::flutter::setup::SetupReport> {
  static napi_value convert(napi_env env, const provider::flutter::setup::SetupReport& r) {
    napi_value issues = js_array(env, r.issues.size());
    for (std::size_t i = 0; i < r.issues.size(); ++i)
      js_set_element(env, issues, static_cast<uint32_t>(i),
                     Object(env).set("code", r.issues[i].code).set("message", r.issues[i].message).value());
    Object out(env);
    out.set("flutterApp", r.flutter_app).set("issues", issues);
    if (r.flutter) out.set("flutter", text_of(*r.flutter));
    out.set("version", r.version);
    return out.value();
  }
};

void register_toolchain(Registry& r) {
  r.sync("setWorkspace", [](NamedJson projects) {
    const Json snaked = snake(std::move(projects.value));
    auto error = nul_in_root(snaked);
    if (!error) error = workspace::set_projects(workspace::held(), registry(), snaked);
    if (error) throw Error("not a project list: " + *error, Status::invalid_arg);
  });
  r.sync("setVariant", [](std::optional<Json> variant) {
    std::optional<Json> recased;
    if (variant && !variant->is_null()) recased = snake(std::move(*variant));
    if (auto error = workspace::set_variant(workspace::held(), recased)) throw Error("not a variant: " + *error, Status::invalid_arg);
  });
  r.tool("workspaceVariants", [] { return camel_list(workspace::variants(workspace::held(), toolchain::ToolchainContext::real())); });
  r.tool("workspaceTasks", [] {
    return workspace::tasks(workspace::held(), registry(), toolchain::ToolchainContext::real(),
                            [](const std::vector<toolchain::Task>& tasks) { return camel_list(tasks); });
  });
  r.tool("workspaceDevices", [] {
    return camel_list(workspace::devices(workspace::held(), registry(), toolchain::ToolchainContext::real()));
  });
  r.tool("runningDevices", [] { return camel_list(workspace::running(registry(), toolchain::ToolchainContext::real())); });
  r.tool("workspaceToolchains", [] {
    return toolchain_statuses(workspace::toolchains(workspace::held(), registry(), toolchain::ToolchainContext::real()));
  });
  r.tool("toolchainInstalled", [](std::string id) {
    return registry().detect_toolchain(id, toolchain::ToolchainContext::real()).has_value();
  });
  r.tool("toolchainInstallation", [](std::string id) -> std::optional<Json> {
    auto found = registry().detect_toolchain(id, toolchain::ToolchainContext::real());
    if (!found) return std::nullopt;
    return installation_json(*found);
  });
  r.sync("invalidateToolchains", [] { registry().invalidate_toolchain(std::nullopt); });
  r.tool("appleSetup", [](Name root) {
    return provider::apple::setup::check_machine(root.bytes, toolchain::ToolchainContext::real());
  });
  r.tool("androidSetup", [](Name root) {
    auto context = toolchain::ToolchainContext::real();
    std::optional<std::filesystem::path> sdk;
    if (auto found = registry().detect_toolchain("android", context)) sdk = found->root_path;
    return provider::android::setup::check_machine(root.bytes, sdk, context);
  });
  r.tool("flutterSetup", [](Name root) {
    return provider::flutter::setup::check_machine(root.bytes, toolchain::ToolchainContext::real());
  });
  r.tool("bootSimulator", [](std::string udid) {
    return DeviceOutcome{workspace::boot_simulator(registry(), udid, true, toolchain::ToolchainContext::real())};
  });
  r.tool("bootSimulatorHidden", [](std::string udid) {
    return DeviceOutcome{workspace::boot_simulator(registry(), udid, false, toolchain::ToolchainContext::real())};
  });
  r.tool("shutdownSimulator", [](std::string udid) {
    return DeviceOutcome{workspace::shutdown_simulator(udid, toolchain::ToolchainContext::real())};
  });
  r.tool("stopEmulator", [](Name serial) {
    return DeviceOutcome{workspace::stop_emulator(registry(), serial.bytes, toolchain::ToolchainContext::real())};
  });
  r.tool("androidEmulatorLaunch", [](std::string avd) -> std::optional<EmulatorLaunch> {
    auto launch = workspace::emulator_launch(registry(), avd, toolchain::ToolchainContext::real());
    if (!launch) return std::nullopt;
    return EmulatorLaunch{text_of(launch->program), launch->args, text_of(launch->cwd)};
  });
}

}  // namespace tovran::node
