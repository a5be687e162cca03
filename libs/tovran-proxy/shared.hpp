#pragma once

// The state every task of one running proxy shares.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tovran-proxy/ca.hpp"
#include "tovran-proxy/client.hpp"
#include "tovran-proxy/flow.hpp"
#include "tovran-proxy/flow_store.hpp"
#include "tovran-proxy/rule_set.hpp"
#include "tovran-proxy/sockets.hpp"

namespace re2 {
class RE2;
}

namespace tovran::proxy::server {

class Upstream;

// The decryption choice as the host gives it.
struct Decrypt {
  std::vector<std::string> hosts;
  bool all = false;
};

// Which CONNECT hosts are intercepted: "*" stands for any run of characters, case is ignored.
struct HostSet {
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
  bool all = false;

  static std::expected<HostSet, std::string> make(const Decrypt& decrypt);
  bool matches(std::string_view host) const;
};

// Who is behind one client connection; shared read-only by all it carries.
struct Peer {
  std::optional<FlowClient> client;
  bool unrecorded = false;  // a process of this machine: forwarded, never recorded nor decrypted

  std::string key() const;
};

// The destination of an intercepted tunnel.
struct Origin {
  std::string host;
  std::uint16_t port = 0;
};

// The sending end of one breakpoint hold; dropping it lets the held exchange go.
struct HoldSender;

struct Listener {
  std::uint16_t port = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  boost::asio::any_io_executor executor;
  std::shared_ptr<std::atomic<bool>> stopped;
};

// A new strand on the runtime thread that runs `executor` (a strand or a worker): what a task
// starts stays on its thread.
boost::asio::any_io_executor strand_beside(const boost::asio::any_io_executor& executor);

// The runtime thread's context behind `executor`: what keys the upstream pools.
const boost::asio::execution_context* context_of(const boost::asio::any_io_executor& executor);

struct Shared {
  std::shared_ptr<ca::CertificateAuthority> ca;
  std::shared_ptr<FlowStore> store;

  std::shared_mutex rules_mutex;
  std::shared_ptr<const RuleSet> rules;
  std::shared_mutex hosts_mutex;
  std::shared_ptr<const HostSet> hosts;
  std::mutex refusals_mutex;
  std::set<std::pair<std::string, std::string>> refusals;  // (client key, lower-cased host)

  std::shared_ptr<SocketSet> sockets = std::make_shared<SocketSet>();
  std::shared_ptr<Upstream> upstream;
  TlsConfig websocket_tls;
  client::Cache process_cache;

  std::mutex holds_mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<HoldSender>> holds;
  // Set once the proxy has begun to stop: an exchange that reaches its breakpoint afterwards is not
  // held (nothing would wake it but the stop's closing of its connection).
  bool holds_stopped = false;

  std::mutex listeners_mutex;
  std::unordered_map<std::string, Listener> listeners;

  std::uint16_t port = 0;
  bool loopback_device = false;
  // One per runtime thread; a connection, and all it starts, stays on the one it was given.
  std::vector<boost::asio::any_io_executor> workers;
  std::atomic<unsigned> next_worker{0};
  boost::asio::any_io_executor blocking;

  // The worker for the next connection or composed send, in turn.
  boost::asio::any_io_executor pick_worker();

  std::shared_ptr<const RuleSet> current_rules();
  // Whether a CONNECT tunnel to `host` from `peer` is intercepted.
  bool decrypts(std::string_view host, const Peer& peer);
  void refuse(const Peer& peer, std::string_view host);
};

}  // namespace tovran::proxy::server
