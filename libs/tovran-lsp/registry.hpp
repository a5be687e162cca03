#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tovran-lsp/environment.hpp"
#include "tovran-lsp/message.hpp"
#include "tovran-lsp/queue.hpp"
#include "tovran-lsp/server.hpp"
#include "tovran-lsp/table.hpp"

namespace tovran::lsp {

inline constexpr std::size_t EVENT_BOUND = 4096;

// The answer of `Lsp::ensure`.
struct Running {
  std::string name;
  bool full_sync = true;
  Json capabilities;
};
struct Missing {
  std::string name;
  std::string install;
};
struct Unsupported {};
struct Failed {
  std::string name;
  std::string reason;
};
using Status = std::variant<Running, Missing, Unsupported, Failed>;

// One event for the host.
struct Event {
  enum class Kind { notification, exited };
  Kind kind = Kind::notification;
  std::string root;  // as the caller of `ensure` passed it
  std::string server;
  std::string method;  // notifications only
  Json params;         // notifications only
};

// Running language servers by workspace root and server name, the user's program overrides and
// the servers found missing; their notifications and ends as events for the host.
class Lsp {
 public:
  Lsp();

  // `environment` is the process environment read where the call came from.
  Status ensure(const std::string& root, const std::string& language, const Environment& environment);
  std::shared_ptr<Server> server(const std::string& root, const std::string& language);
  void set_program(const std::string& name, Program program);
  bool installed(const std::string& language, const Environment& environment);
  void stop_all();
  std::optional<Event> next_event(milliseconds wait);
  // Runs `signal` once, as soon as an event is there (at once when one is).
  void when_event(std::move_only_function<void()> signal);

 private:
  using Key = std::pair<std::string, std::string>;  // normalised root, server name
  void forward(std::shared_ptr<Server> server, std::string root, std::string name);

  std::shared_ptr<Queue<Event>> events_;
  std::mutex receiver_mutex_;
  std::mutex servers_mutex_;
  std::map<Key, std::shared_ptr<Server>> servers_;
  std::mutex overrides_mutex_;
  std::map<std::string, Program> overrides_;
  std::mutex unavailable_mutex_;
  std::map<std::string, Status> unavailable_;
  // One start at a time per key: a second `ensure` waits and then finds the first one's server.
  std::mutex starts_mutex_;
  std::map<Key, std::shared_ptr<std::mutex>> starts_;
  // Counts `stop_all` calls, so a start that was under way during one does not store a server
  // that would outlive it.
  std::atomic<uint64_t> stops_{0};
};

// Roots with equal components are one key ("/a//b/" and "/a/b").
std::string root_key(const std::string& root);

// The answer the forward thread gives to one server request: a result, or an error message
// with code -32601.
std::expected<Json, std::string> answer_server_request(const std::string& method, const Json& params,
                                                       const std::string& root);

}  // namespace tovran::lsp
