#include "tovran-lsp/registry.hpp"

#include <thread>

#include "tovran-lsp/uri.hpp"
#include "tovran-proc/threads.hpp"

namespace tovran::lsp {

using namespace std::chrono_literals;

std::string root_key(const std::string& root) {
  std::string out = root.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  bool first = true;
  while (start < root.size()) {
    std::size_t end = root.find('/', start);
    if (end == std::string::npos) end = root.size();
    const std::string_view part = std::string_view(root).substr(start, end - start);
    const bool leading = start == 0;
    start = end + 1;
    if (part.empty() || (part == "." && !leading)) continue;
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return out;
}

std::expected<Json, std::string> answer_server_request(const std::string& method, const Json& params,
                                                       const std::string& root) {
  if (method == "workspace/configuration") {
    Json out = Json::array();
    if (params.is_object()) {
      if (auto items = params.find("items"); items != params.end() && items->is_array()) {
        for (std::size_t i = 0; i < items->size(); ++i) out.push_back(nullptr);
      }
    }
    return out;
  }
  if (method == "workspace/workspaceFolders") {
    return Json::array({{{"uri", uri_for(root)}, {"name", last_component(root).value_or("")}}});
  }
  if (method == "client/registerCapability" || method == "client/unregisterCapability" ||
      method == "window/workDoneProgress/create") {
    return nullptr;
  }
  return std::unexpected("Tovran does not serve " + method);
}

Lsp::Lsp() : events_(std::make_shared<Queue<Event>>(EVENT_BOUND)) {}

Status Lsp::ensure(const std::string& root, const std::string& language, const Environment& environment) {
  const ServerDefinition* row = definition_for(language);
  if (!row) return Unsupported{};
  const std::string name(row->name);
  {
    std::lock_guard lock(unavailable_mutex_);
    if (auto it = unavailable_.find(name); it != unavailable_.end()) {
      if (!locate(std::string(row->program), environment)) return it->second;
      unavailable_.erase(it);
    }
  }
  const Key key{root_key(root), name};
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(starts_mutex_);
    auto& slot = starts_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    gate = slot;
  }
  std::lock_guard starting(*gate);

  std::shared_ptr<Server> dead;
  {
    std::lock_guard lock(servers_mutex_);
    if (auto it = servers_.find(key); it != servers_.end()) {
      if (it->second->connection().is_running()) {
        return Running{name, it->second->full_sync(), it->second->capabilities()};
      }
      dead = std::move(it->second);
      servers_.erase(it);
    }
  }
  dead.reset();  // its forward thread still holds it until the server's output ends

  std::optional<Program> chosen;
  {
    std::lock_guard lock(overrides_mutex_);
    if (auto it = overrides_.find(name); it != overrides_.end()) chosen = it->second;
  }
  if (!chosen) {
    auto found = locate(std::string(row->program), environment);
    if (!found) {
      Missing missing{name, std::string(row->install)};
      std::lock_guard lock(unavailable_mutex_);
      unavailable_.insert_or_assign(name, missing);
      return missing;
    }
    chosen = Program{*found, std::vector<std::string>(row->args.begin(), row->args.end())};
  }

  Startup startup{environment_for(*row, environment), storage_for(*row, root, environment), row->startup};
  const uint64_t stops_before = stops_.load();
  auto started = Server::start(name, chosen->program, chosen->args, root, startup, environment);
  if (!started) return Failed{name, started.error()};
  std::shared_ptr<Server> server = std::move(*started);
  Running running{name, server->full_sync(), server->capabilities()};
  std::shared_ptr<Server> replaced;
  bool stopped_meanwhile = false;
  {
    std::lock_guard lock(servers_mutex_);
    stopped_meanwhile = stops_.load() != stops_before;
    if (!stopped_meanwhile) {
      auto& slot = servers_[key];
      replaced = std::move(slot);
      slot = server;
    }
  }
  if (stopped_meanwhile) {
    server->stop();
    return Failed{name, name + " did not start: " + RpcError::stopped().text()};
  }
  // Starts are serialised per key, so nothing should be here; if something is, it must not run
  // on unreachable.
  if (replaced) replaced->stop();
  forward(std::move(server), root, name);
  return running;
}

std::shared_ptr<Server> Lsp::server(const std::string& root, const std::string& language) {
  const ServerDefinition* row = definition_for(language);
  if (!row) return nullptr;
  std::lock_guard lock(servers_mutex_);
  auto it = servers_.find(Key{root_key(root), std::string(row->name)});
  return it == servers_.end() ? nullptr : it->second;
}

void Lsp::set_program(const std::string& name, Program program) {
  {
    std::lock_guard lock(overrides_mutex_);
    overrides_.insert_or_assign(name, std::move(program));
  }
  std::lock_guard lock(unavailable_mutex_);
  unavailable_.erase(name);
}

bool Lsp::installed(const std::string& language, const Environment& environment) {
  const ServerDefinition* row = definition_for(language);
  if (!row) return false;
  {
    std::lock_guard lock(overrides_mutex_);
    if (overrides_.contains(std::string(row->name))) return true;
  }
  return locate(std::string(row->program), environment).has_value();
}

void Lsp::stop_all() {
  std::map<Key, std::shared_ptr<Server>> taken;
  {
    std::lock_guard lock(servers_mutex_);
    stops_.fetch_add(1);
    taken.swap(servers_);
  }
  for (auto& [key, server] : taken) {
    server->stop();
    server.reset();
  }
}

std::optional<Event> Lsp::next_event(milliseconds wait) {
  std::lock_guard lock(receiver_mutex_);
  return events_->take_until(deadline_after(wait));
}

void Lsp::when_event(std::move_only_function<void()> signal) { events_->when_ready(std::move(signal)); }

namespace {

// Hands the server's notifications on as events and answers its requests until its output ends
// (then reports the exit) or nobody takes events any more.
void forward_messages(Server& server, Queue<Event>& events, const std::string& root, const std::string& name) {
  Connection& connection = server.connection();
  for (;;) {
    auto message = connection.next_incoming(3600s);
    if (!message) continue;
    if (auto* n = std::get_if<Notification>(&*message)) {
      if (!events.put(Event{Event::Kind::notification, root, name, std::move(n->method), std::move(n->params)})) return;
    } else if (auto* r = std::get_if<Request>(&*message)) {
      if (r->too_deep) {
        (void)connection.respond_error(r->id, -32600, nests_too_deep("request"));
        continue;
      }
      auto answer = answer_server_request(r->method, r->params, server.root());
      if (answer) {
        (void)connection.respond(r->id, *answer);
      } else {
        (void)connection.respond_error(r->id, -32601, answer.error());
      }
    } else {
      (void)events.put(Event{Event::Kind::exited, root, name, {}, nullptr});
      return;
    }
  }
}

}  // namespace

void Lsp::forward(std::shared_ptr<Server> server, std::string root, std::string name) {
  auto forwarding = proc::try_thread([server, events = events_, root, name]() mutable {
    try {
      forward_messages(*server, *events, root, name);
    } catch (...) {
      // A server whose messages go nowhere is of no use: it ends, its calls fail with the reason,
      // and its exit is reported so the host may start it again.
      server->connection().fail(RpcError::thrown("forwarding the server's messages", std::current_exception()));
      try {
        (void)events->put(Event{Event::Kind::exited, root, name, {}, nullptr});
      } catch (...) {
      }
    }
    server.reset();  // possibly the last share: the connection then ends its child here
  });
  if (forwarding) {
    forwarding->detach();
    return;
  }
  // Without a thread to take its messages the server is of no use: it ends like one whose
  // messages go nowhere, and the host hears of its exit.
  server->connection().fail(RpcError::failed(proc::no_thread(forwarding.error())));
  (void)events_->put(Event{Event::Kind::exited, root, name, {}, nullptr});
}

}  // namespace tovran::lsp
