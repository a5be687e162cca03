#include "tovran-node/families.hpp"
#include "tovran-proc/jvm.hpp"

namespace tovran::node {

namespace {

using proc::jvm::BuildJvm;
using proc::jvm::JvmKind;

const char* kind_name(JvmKind kind) {
  switch (kind) {
    case JvmKind::gradle_daemon: return "gradle-daemon";
    case JvmKind::kotlin_daemon: return "kotlin-daemon";
    case JvmKind::gradle_worker: return "gradle-worker";
    case JvmKind::gradle_client: return "gradle-client";
    case JvmKind::language_server: return "language-server";
  }
  return "gradle-daemon";
}

}  // namespace

template <>
struct ToJs<BuildJvm> {
  static napi_value convert(napi_env env, const BuildJvm& v) {
    // Workers and clients belong to a running build; stopping them would break it.
    const bool stoppable = v.kind != JvmKind::gradle_worker && v.kind != JvmKind::gradle_client;
    return Object(env)
        .set("pid", v.pid)
        .set("parent", v.parent)
        .set("kind", kind_name(v.kind))
        .set("memoryBytes", static_cast<double>(v.memory_bytes))
        .set("cpuSeconds", v.cpu_seconds)
        .set("ageSeconds", v.age_seconds)
        .set("stoppable", stoppable)
        .set("detail", v.detail)
        .set("project", v.project)
        .value();
  }
};

// The survey waits on ps, and a stop for its grace: on the module's pool for tools, not the host's.
void register_jvm(Registry& r) {
  r.tool("buildJvms", [] { return proc::jvm::build_jvms(); });
  r.tool("stopBuildJvms", [](std::vector<std::uint32_t> pids, std::optional<std::uint32_t> grace_ms) {
    return static_cast<std::uint32_t>(proc::jvm::stop_build_jvms(pids, std::chrono::milliseconds(grace_ms.value_or(5000))));
  });
}

}  // namespace tovran::node
