// Probe functions that exercise the frame from node: one or more per call style, argument kind
// and failure path.
#include <chrono>
#include <thread>

#include "tovran-node/casing.hpp"
#include "tovran-node/module.hpp"
#include "tovran-node/testing.hpp"

namespace tovran::node {
namespace {

struct Options {
  std::string path;
  std::optional<uint32_t> limit;
};

}  // namespace

template <>
struct Convert<Options> {
  static Options from_js(napi_env env, napi_value v) {
    Fields f(env, v, "ProbeOptions");
    return {f.required<std::string>("path"), f.optional<uint32_t>("limit")};
  }
};

namespace {

struct Record {
  std::string root_path;
  std::optional<std::string> name;
  uint32_t size;
};

}  // namespace

template <>
struct ToJs<Record> {
  static napi_value convert(napi_env env, const Record& r) {
    return Object(env).set("rootPath", r.root_path).set("name", r.name).set("size", r.size).value();
  }
};

namespace {

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A source of numbers for pulls, fed from JS: what the frame's pull lines do with any source.
testing::Numbers& numbers() {
  static auto* const n = new testing::Numbers();
  return *n;
}

const std::shared_ptr<PullLine>& number_pulls() {
  static const auto* const line = new std::shared_ptr<PullLine>(std::make_shared<PullLine>(
      [](std::move_only_function<void()> signal) { numbers().when_ready(std::move(signal)); }));
  return *line;
}

Registry build() {
  Registry r;
  r.sync("echoText", [](std::string text) { return text; });
  r.sync("echoKinds", [](bool b, uint32_t u, int32_t i, std::optional<std::string> o, std::vector<std::string> list,
                         TextMap map) {
    Json out = {{"b", b}, {"u", u}, {"i", i}, {"o", o ? Json(*o) : Json(nullptr)}, {"list", list}};
    Json pairs = Json::array();
    for (auto& [k, v] : map) pairs.push_back({k, v});
    out["map"] = pairs;
    return out;
  });
  r.sync("echoJson", [](Json value) { return value; });
  // JSON read on the C++ side, as a server's message or a manifest is, crossing into JS.
  r.sync("parseJson", [](std::string text) { return Json::parse(text); });
  r.background("laterJsonSecond", [](std::string, Json value) { return value; });
  r.sync("echoOptions", [](Options o) { return Json{{"path", o.path}, {"limit", o.limit ? Json(*o.limit) : Json(nullptr)}}; });
  // A text of that many bytes, made the way long results are (in pieces joined in JS).
  r.sync("longText", [](uint32_t bytes) { return std::string(bytes, 'x'); },
         [](napi_env env, std::string text) { return js_owned_text(env, std::move(text), nullptr); });
  r.sync("camel", [](Json value) { return camel(std::move(value)); });
  r.sync("snake", [](Json value) { return snake(std::move(value)); });
  r.sync("records", [](bool with_name) {
    return std::vector<Record>{{"/a", with_name ? std::optional<std::string>("x") : std::nullopt, 3}};
  });
  r.sync("nothing", []() {});
  r.background("laterEmpty", []() {});
  r.sync("fail", [](std::string message) -> bool { throw Error(message); });
  r.sync("failWith", [](int32_t status, std::string message) -> bool { throw Error(status, message); });
  r.background("later", [](std::string text, std::optional<uint32_t> ms) {
    sleep_ms(ms.value_or(0));
    return text;
  });
  r.background("laterFail", [](std::string message) -> bool { throw Error(message); });
  r.background("laterResolveFail", [](uint32_t n) { return n; },
               [](napi_env, uint32_t) -> napi_value { throw Error("resolve failed"); });
  r.background("laterNothing", []() {});
  r.runtime("park", [](std::string text, std::optional<uint32_t> ms) {
    sleep_ms(ms.value_or(0));
    return text;
  });
  r.runtime("parkFail", [](std::string message) -> bool { throw Error(message); });
  r.runtime("parkThreadName", []() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  r.sync("numberPut", [](int32_t value) { numbers().put(value); });
  r.pull("numberNext", [](uint32_t wait_ms) -> Pull<std::optional<int>> {
    return {number_pulls(), std::chrono::milliseconds(wait_ms), [](bool) {
              Taken<std::optional<int>> taken;
              if (auto value = numbers().take()) taken.value.emplace(*value);
              return taken;
            }, std::nullopt};
  });
  r.sync("runtimeGeneration", []() { return runtime::generation(); });
  r.sync("runtimeRunning", []() { return runtime::current() != nullptr; });
  return r;
}

// A background call whose work is cancelled right after it is queued; with the host's pool busy
// the work has not started, so the promise rejects as aborted.
napi_value cancelled_later(napi_env env, napi_callback_info info) {
  constexpr auto body = [](std::string text) { return text; };
  return guard(env, [&] {
    return start_background<decltype(body), DefaultResolve>(env, "probe", read_args<decltype(body)>(env, info), true);
  });
}

// The cheapest possible Node-API function, the yardstick for the frame's per-call overhead.
napi_value empty_raw(napi_env, napi_callback_info) { return nullptr; }

const Registry registry = build();

}  // namespace
}  // namespace tovran::node

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace tovran::node;
  napi_value exported = register_module(env, exports, registry);
  napi_value fn = nullptr;
  if (napi_create_function(env, "cancelledLater", NAPI_AUTO_LENGTH, cancelled_later, nullptr, &fn) == napi_ok) {
    napi_set_named_property(env, exports, "cancelledLater", fn);
  }
  if (napi_create_function(env, "emptyRaw", NAPI_AUTO_LENGTH, empty_raw, nullptr, &fn) == napi_ok) {
    napi_set_named_property(env, exports, "emptyRaw", fn);
  }
  return exported;
}
