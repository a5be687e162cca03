#pragma once

#include "tovran-node/module.hpp"

namespace tovran::node {

// One registration function per JS family, each in the binding file of the same name.
void register_git(Registry& r);
void register_jvm(Registry& r);
void register_lsp(Registry& r);
void register_task(Registry& r);
void register_files(Registry& r);
void register_proxy(Registry& r);
void register_proxy_traffic(Registry& r);
void register_proxy_send(Registry& r);
void register_watch(Registry& r);
void register_detect(Registry& r);
void register_search(Registry& r);
void register_language(Registry& r);

void register_toolchain(Registry& r);
void register_run(Registry& r);

// A device step's outcome for JS: "ok", and "error" only when there is one.
struct DeviceOutcome {
  std::optional<std::string> error;
};
template <>
struct ToJs<DeviceOutcome> {
  static napi_value convert(napi_env env, const DeviceOutcome& v) {
    return Object(env).set("ok", !v.error).set("error", v.error).value();
  }
};

// Writes a line into a task's stream as a "system" chunk; never blocks.
void task_log(std::string id, std::string text);

}  // namespace tovran::node
