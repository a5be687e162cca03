#include <chrono>

#include "tovran-lsp/registry.hpp"
#include "tovran-lsp/uri.hpp"
#include "tovran-node/families.hpp"
#include "tovran-node/lsp_loop.hpp"

namespace tovran::node {

namespace {

// Created at first use and never destroyed: forward threads may still hold servers at exit.
lsp::Lsp& registry() {
  static lsp::Lsp* const instance = new lsp::Lsp();
  return *instance;
}

// The `lspNextEvent` calls, served in the order made; never destroyed, like the registry.
const std::shared_ptr<PullLine>& event_pulls() {
  static const auto* const line = new std::shared_ptr<PullLine>(std::make_shared<PullLine>(
      [](std::move_only_function<void()> signal) { registry().when_event(std::move(signal)); }));
  return *line;
}

// The process environment, read on the JS thread while the call's arguments convert. It stands
// last in a body's parameters and takes no JS argument of its own.
struct CallerEnvironment {
  lsp::Environment values;
};

// The calling environment, for its event loop; takes no JS argument.
struct CallerLoop {
  napi_env env;
};

}  // namespace

template <>
struct Convert<CallerLoop> {
  static CallerLoop at_call(napi_env env) { return {env}; }
};

template <>
struct Convert<CallerEnvironment> {
  static CallerEnvironment from_js(napi_env, napi_value) { return {lsp::current_environment()}; }
};

template <>
struct ToJs<lsp::Status> {
  static napi_value convert(napi_env env, const lsp::Status& status) {
    Object o(env);
    if (auto* s = std::get_if<lsp::Running>(&status)) {
      o.set("state", "running").set("name", s->name).set("capabilities", s->capabilities).set("fullSync", s->full_sync);
    } else if (auto* s = std::get_if<lsp::Missing>(&status)) {
      o.set("state", "missing").set("name", s->name).set("install", s->install);
    } else if (auto* s = std::get_if<lsp::Failed>(&status)) {
      o.set("state", "failed").set("name", s->name).set("reason", s->reason);
    } else {
      o.set("state", "unsupported");
    }
    return o.value();
  }
};

template <>
struct ToJs<lsp::Event> {
  static napi_value convert(napi_env env, const lsp::Event& e) {
    // A host drains events one at a time, so each is made by the one kept shape, not member by member.
    static constexpr std::string_view kNames[] = {"kind", "server", "root", "method", "params"};
    const bool notification = e.kind == lsp::Event::Kind::notification;
    napi_value values[std::size(kNames)] = {to_js(env, notification ? "notification" : "exited"), to_js(env, e.server),
                                            js_name(env, e.root)};
    if (!notification) return js_object_of(env, std::span(kNames).first(3), values);
    values[3] = to_js(env, e.method);
    values[4] = to_js(env, e.params);
    return js_object_of(env, kNames, values);
  }
};

void register_lsp(Registry& r) {
  r.runtime("lspEnsure", [](Name root, std::string language, CallerEnvironment env) {
    return registry().ensure(root.bytes, language, env.values);
  });
  r.completion("lspRequest", [](Name root_name, std::string language, std::string method, Json params,
                                 CallerLoop caller) {
    return Completing<Json>{[root = std::move(root_name.bytes), language = std::move(language), method = std::move(method),
                             params = std::move(params), caller](std::shared_ptr<Completion<Json>> completion) {
      if (!runtime::current()) throw Error("The module's runtime is not running.");
      auto server = registry().server(root, language);
      if (!server) throw Error("no language server is running for " + language);
      // The caller's own loop reads the replies from now on, so a reply wakes it and no thread.
      read_on_loop(caller.env, server->connection().reading());
      // The reply holds the server, as a waiting caller did, until the request has its outcome.
      server->request(
          method, params,
          [completion, server](lsp::ReplySlot::Outcome outcome) {
            if (outcome) {
              completion->succeed(std::move(*outcome));
            } else {
              completion->fail(std::make_exception_ptr(Error(outcome.error().text())));
            }
          },
          // The server keeps this for its later deadlines, so it finds the runtime then running.
          [](std::chrono::steady_clock::time_point when, std::move_only_function<void()> job) {
            auto rt = runtime::current();
            if (!rt) throw Error("The module's runtime is not running.");
            (void)run_at(rt, when, std::move(job));
          });
    }};
  });
  r.pull("lspNextEvent", [](std::optional<uint32_t> wait_ms) -> Pull<std::optional<lsp::Event>> {
    return {event_pulls(), std::chrono::milliseconds(wait_ms.value_or(1000)), [](bool) {
              Taken<std::optional<lsp::Event>> taken;
              if (auto event = registry().next_event(std::chrono::milliseconds(0))) taken.value.emplace(std::move(event));
              return taken;
            }, std::nullopt};
  });
  r.sync("lspDidOpen", [](Name root, std::string language, std::string uri, int32_t version, std::string text) {
    auto server = registry().server(root.bytes, language);
    if (!server) return false;
    server->did_open(uri, language, version, text);
    return true;
  });
  r.sync("lspDidChange", [](Name root, std::string language, std::string uri, int32_t version, Json changes) {
    auto server = registry().server(root.bytes, language);
    if (!server) return false;
    if (auto changed = server->did_change(uri, version, std::move(changes)); !changed) throw Error(changed.error());
    return true;
  });
  r.sync("lspDidSave", [](Name root, std::string language, std::string uri) {
    auto server = registry().server(root.bytes, language);
    if (!server) return false;
    server->did_save(uri);
    return true;
  });
  r.sync("lspDidClose", [](Name root, std::string language, std::string uri) {
    auto server = registry().server(root.bytes, language);
    if (!server) return false;
    server->did_close(uri);
    return true;
  });
  r.sync("lspUriFor", [](Name path) { return lsp::uri_for(path.bytes); });
  r.sync("lspPathFor", [](std::string uri) -> std::optional<Name> {
    auto path = lsp::path_for(uri);
    if (!path) return std::nullopt;
    return Name{std::move(*path)};
  });
  r.sync("lspSetProgram", [](std::string name, Name program, Arguments args) {
    const lsp::ServerDefinition* row = lsp::definition_named(name);
    if (!row) throw Error("Tovran has no language server called " + name, Status::invalid_arg);
    registry().set_program(std::string(row->name), lsp::Program{std::move(program.bytes), std::move(args)});
  });
  r.sync("lspInstalled", [](std::string language, CallerEnvironment env) {
    return registry().installed(language, env.values);
  });
  r.background("lspStopAll", [] { registry().stop_all(); });
}

}  // namespace tovran::node
