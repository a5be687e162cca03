#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tovran-node/families.hpp"
#include "tovran-node/proxy_state.hpp"
#include "tovran-proxy/ca.hpp"
#include "tovran-proxy/flow_store.hpp"
#include "tovran-proxy/proxy.hpp"
#include "tovran-proxy/rule.hpp"

namespace tovran::node {

namespace {

using proxy::server::DevicePort;
using proxy::server::Proxy;

// The process-wide state below is never destroyed: the proxy's threads and the pulls' reach it
// while the process's exit handlers run, and the exit handler below stops the proxy.

// The single running proxy. Engine calls run under this lock, so `PROXY` always comes before the
// engine's own locks and the store's.
struct Running {
  std::mutex mutex;
  std::unique_ptr<Proxy> proxy;
};
Running& running() {
  static Running& r = *new Running;
  return r;
}

// `proxyStart` calls run one at a time: each stops what runs and stores its own proxy, so none
// resolves for a proxy that a slower call then drops.
std::mutex& start_order() {
  static std::mutex& m = *new std::mutex;
  return m;
}

const std::shared_ptr<proxy::FlowStore>& store() {
  static const auto& s = *new std::shared_ptr<proxy::FlowStore>(std::make_shared<proxy::FlowStore>());
  return s;
}

std::uint16_t low16(uint32_t port) { return static_cast<std::uint16_t>(port & 0xffff); }

struct StartArgs {
  uint32_t port = 0;
  std::string cert;
  std::string key;
  bool decrypt_all = false;
  std::vector<std::string> hosts;
  OrderedJson rules;
  std::vector<DevicePort> devices;
  bool loopback_device = false;
};

struct Bound {
  std::uint16_t port = 0;
  std::vector<DevicePort> devices;
};

struct CaTexts {
  std::string cert;
  std::string key;
};

std::vector<proxy::Rule> rules_of(const OrderedJson& value) {
  auto rules = proxy::read_rules(value);
  if (!rules) throw Error(rules.error());
  return std::move(*rules);
}

void stop_running() {
  std::unique_ptr<Proxy> old;
  std::lock_guard lock(running().mutex);
  old = std::move(running().proxy);
  old.reset();  // stopped while the lock is held: the next proxy never overlaps it
}

// The process is ending, from whichever exit (`process.exit`, the loop running out): what is in
// flight fails as at a stop, a start or an authority being made on the runtime finishes (a start
// gives up at its next step), and the proxy's threads get a moment to finish, before OpenSSL's own
// exit handler, which was registered before the module loaded and so runs after this one, frees
// what they still use. No such work begins afterwards. A start's step can outlast a short moment
// on a loaded machine, so the calls get a longer one than the threads; both are bounded, so work
// that does not end never holds the exit up.
void stop_at_exit() {
  proxy::server::refuse_openssl_work();
  stop_running();
  proxy::server::wait_for_openssl_work(std::chrono::seconds(10), std::chrono::seconds(2));
}

// Registered after OpenSSL's own exit handler (node's, made at its start), so it runs before it.
void stop_at_exit_once() {
  static const bool registered = std::atexit(stop_at_exit) == 0;
  (void)registered;
}

Bound start(StartArgs args) {
  const proxy::server::OpensslWork work;
  std::lock_guard order(start_order());
  // Starts queued behind this lock would otherwise each run whole while the exit waits, and past
  // the exit's bound they met OpenSSL already freed.
  if (proxy::server::openssl_work_refused()) throw Error("The process is ending");
  stop_running();
  auto ca = proxy::ca::CertificateAuthority::from_pem(args.cert, args.key);
  const auto rules = rules_of(args.rules);
  // Compiled before the start, so the first accepted request already meets them.
  auto compiled = proxy::RuleSet::compile(rules);
  if (!compiled) throw Error(compiled.error());

  proxy::server::ProxyOptions options;
  options.decrypt = {args.hosts, args.decrypt_all};
  options.devices = args.devices;
  options.ca = std::move(ca);
  options.store = store();
  options.port = low16(args.port);
  options.loopback_device = args.loopback_device;
  options.rules = std::make_shared<const proxy::RuleSet>(std::move(*compiled));
  std::unique_ptr<Proxy> started = Proxy::start(std::move(options));

  auto [port, listeners] = started->bound();
  Bound bound{port, {}};
  for (auto& [id, device_port] : listeners) {
    std::string name;
    for (const DevicePort& d : args.devices) {
      if (d.id == id) {
        name = d.name;
        break;
      }
    }
    bound.devices.push_back({id, std::move(name), device_port});
  }
  std::unique_ptr<Proxy> replaced;
  {
    std::lock_guard lock(running().mutex);
    // The exit handler stopped what ran before this start finished: nothing is left running.
    if (proxy::server::openssl_work_refused()) throw Error("The process is ending");
    replaced = std::exchange(running().proxy, std::move(started));
    replaced.reset();
  }
  return bound;
}

}  // namespace

const std::shared_ptr<proxy::FlowStore>& proxy_store() { return store(); }

void with_running_proxy(const std::function<void(Proxy&)>& f) {
  std::lock_guard lock(running().mutex);
  if (!running().proxy) throw Error("Proxy is not running");
  f(*running().proxy);
}

template <>
struct Convert<DevicePort> {
  static DevicePort from_js(napi_env env, napi_value value) {
    Fields f(env, value, "ProxyDevicePort");
    DevicePort d;
    d.id = f.required<std::string>("id");
    d.name = f.required<std::string>("name");
    d.port = low16(f.required<uint32_t>("port"));
    return d;
  }
};

napi_value member_of(napi_env env, napi_value object, const char* name) {
  napi_value v = nullptr;
  check(napi_get_named_property(env, object, name, &v), "Failed to read an object's member");
  return v;
}

bool is_undefined(napi_env env, napi_value v) {
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, v, &type), "Failed to read a value's type");
  return type == napi_undefined;
}

template <class F>
auto with_place(const char* place, F&& convert) {
  try {
    return convert();
  } catch (const Error& e) {
    throw Error(e.status(), std::string(e.what()) + " on " + place);
  }
}

// Element errors already name their own record ("ProxyDevicePort.port"); only the list's own
// errors are placed on "ProxyStart.devices".
std::vector<DevicePort> devices_of(napi_env env, napi_value options) {
  napi_value list = member_of(env, options, "devices");
  if (is_undefined(env, list)) throw Error("Missing field `devices`", Status::invalid_arg);
  const uint32_t n = with_place("ProxyStart.devices", [&] { return array_length(env, list); });
  std::vector<DevicePort> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(Convert<DevicePort>::from_js(env, array_element(env, list, i)));
  return out;
}

template <>
struct Convert<StartArgs> {
  static StartArgs from_js(napi_env env, napi_value value) {
    Fields f(env, value, "ProxyStart");
    StartArgs a;
    a.port = f.required<uint32_t>("port");
    a.cert = f.required<std::string>("cert");
    a.key = f.required<std::string>("key");
    a.decrypt_all = f.required<bool>("decryptAll");
    a.hosts = f.required<std::vector<std::string>>("hosts");
    a.rules = f.required<OrderedJson>("rules");
    a.devices = devices_of(env, value);
    // Only undefined counts as absent: null is a value, and not a boolean.
    napi_value loopback = member_of(env, value, "loopbackDevice");
    if (!is_undefined(env, loopback)) a.loopback_device = with_place("ProxyStart.loopbackDevice", [&] {
      return Convert<bool>::from_js(env, loopback);
    });
    return a;
  }
};

template <>
struct ToJs<DevicePort> {
  static napi_value convert(napi_env env, const DevicePort& d) {
    return Object(env).set("id", d.id).set("name", d.name).set("port", d.port).value();
  }
};

template <>
struct ToJs<Bound> {
  static napi_value convert(napi_env env, const Bound& b) {
    return Object(env).set("port", b.port).set("devices", b.devices).value();
  }
};

template <>
struct ToJs<CaTexts> {
  static napi_value convert(napi_env env, const CaTexts& c) {
    return Object(env).set("cert", c.cert).set("key", c.key).value();
  }
};

void register_proxy(Registry& r) {
  // Registered as the module loads: a call's job registering it could begin only as the process
  // was already ending, past the handler's turn, and make keys with OpenSSL freed.
  stop_at_exit_once();
  r.runtime("proxyStart", [](StartArgs args) { return start(std::move(args)); });
  r.sync("proxyStop", [] {
    stop_running();
    store()->drop_spares();
    proxy::give_back_freed_memory();  // the stopped proxy's connections and buffers
  });
  r.sync("proxyRunning", [] {
    std::lock_guard lock(running().mutex);
    return running().proxy != nullptr;
  });
  r.runtime("proxyCreateCa", [] {
    const proxy::server::OpensslWork work;
    auto ca = proxy::ca::CertificateAuthority::generate();
    return CaTexts{ca->cert_pem(), ca->key_pem()};
  });
  r.sync("proxyListen", [](std::string id, std::string name) -> uint32_t {
    std::lock_guard lock(running().mutex);
    if (!running().proxy) throw Error("Proxy is not running");
    return running().proxy->listen(DevicePort{std::move(id), std::move(name), 0});
  });
  r.sync("proxyUnlisten", [](std::string id) {
    std::lock_guard lock(running().mutex);
    if (running().proxy) running().proxy->unlisten(id);
  });
  r.sync("proxySetRules", [](OrderedJson value) {
    const auto rules = rules_of(value);
    std::lock_guard lock(running().mutex);
    if (running().proxy) {
      if (auto set = running().proxy->set_rules(rules); !set) throw Error(set.error());
    } else if (auto compiled = proxy::RuleSet::compile(rules); !compiled) {
      throw Error(compiled.error());
    }
  });
  r.sync("proxySetDecrypt", [](bool all, std::vector<std::string> hosts) {
    std::lock_guard lock(running().mutex);
    if (!running().proxy) return;
    if (auto set = running().proxy->set_decrypt({std::move(hosts), all}); !set) throw Error(set.error());
  });
  r.sync("proxySetRecording", [](bool on) { store()->set_recording(on); });
  r.sync("proxyForgetRefusals", [] {
    std::lock_guard lock(running().mutex);
    if (running().proxy) running().proxy->forget_refusals();
  });
}

}  // namespace tovran::node
