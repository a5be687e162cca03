#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovran-lsp/environment.hpp"
#include "tovran-lsp/message.hpp"
#include "tovran-lsp/rpc.hpp"

namespace tovran::lsp {

inline constexpr const char* CLIENT_NAME = "Tovran";
inline constexpr const char* CLIENT_VERSION = "1.51.0";

// What the registry hands a server besides its program, arguments and root.
struct Startup {
  Pairs environment;                   // over the base environment
  std::optional<std::string> storage;  // goes into the initialize request
  milliseconds limit{0};               // for the answer to "initialize"; zero stands for 60 s
};

// The params of the "initialize" request.
Json initialize_params(const std::string& root, const std::optional<std::string>& storage);

// The text-synchronisation kind a server announced: absent, or the integer it gave.
std::optional<int64_t> sync_kind(const Json& capabilities);

// One running language server for one root.
class Server {
 public:
  static std::expected<std::shared_ptr<Server>, std::string> start(const std::string& name, const std::string& program,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& root, const Startup& startup,
                                                                   const Environment& base);

  std::expected<Json, RpcError> request(const std::string& method, const Json& params);
  // Without waiting: `done` gets the outcome (Connection::request).
  void request(const std::string& method, const Json& params, ReplySlot::Done done, const Timer& timer);
  void did_open(const std::string& uri, const std::string& language, int32_t version, const std::string& text);
  std::expected<void, std::string> did_change(const std::string& uri, int32_t version, Json changes);
  void did_save(const std::string& uri);
  void did_close(const std::string& uri);
  void stop();

  // The limit a request of `method` gets.
  milliseconds limit_for(const std::string& method) const;

  const std::string& name() const { return name_; }
  const std::string& root() const { return root_; }
  const std::string& program() const { return program_; }
  const Json& capabilities() const { return capabilities_; }
  bool full_sync() const { return full_sync_; }
  bool no_sync() const { return no_sync_; }
  Connection& connection() { return *connection_; }

 private:
  Server() = default;

  std::string program_;
  std::string root_;
  Json capabilities_ = Json::object();
  bool full_sync_ = true;
  bool no_sync_ = false;
  std::string name_;
  std::unique_ptr<Connection> connection_;
  std::mutex documents_mutex_;
  std::map<std::string, int32_t> documents_;  // URI to the last version announced
  uint64_t request_limit_ms_ = 10000;
};

}  // namespace tovran::lsp
