#include "tovran-node/families.hpp"

namespace tovran::node {
namespace {

// The module's JS vocabulary in one place, family by family in the module order.
Registry build() {
  Registry r;
  // Families in module order: git, jvm, lsp, run, task, files, proxy, watch, detect, search,
  // language, toolchain.
  register_git(r);
  register_jvm(r);
  register_lsp(r);
  register_run(r);
  register_task(r);
  register_files(r);
  register_proxy(r);
  register_proxy_traffic(r);
  register_proxy_send(r);
  register_watch(r);
  register_detect(r);
  register_search(r);
  register_language(r);
  register_toolchain(r);
  return r;
}

// Filled while the shared library loads, before the host calls anything.
const Registry registry = build();

}  // namespace
}  // namespace tovran::node

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tovran::node::register_module(env, exports, tovran::node::registry);
}
