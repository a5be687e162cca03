#pragma once

// One running debugging proxy: its own runtime, the main listener on 127.0.0.1, device listeners,
// the upstream client and the state its tasks share. Dropping it stops it without waiting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tovran-proxy/rule.hpp"
#include "tovran-proxy/shared.hpp"

namespace tovran::proxy::server {

struct DevicePort {
  std::string id;
  std::string name;
  std::uint16_t port = 0;
};

struct ProxyOptions {
  Decrypt decrypt;
  std::vector<std::string> extra_roots;  // PEM certificates trusted upstream besides the machine's
  std::vector<DevicePort> devices;
  std::shared_ptr<ca::CertificateAuthority> ca;
  std::shared_ptr<FlowStore> store;  // a fresh one when absent
  std::uint16_t port = 0;
  bool loopback_device = false;
  // In force from the first accepted connection; an empty set when absent.
  std::shared_ptr<const RuleSet> rules;
};

// A listening socket on 127.0.0.1: `port`, or the first free one of the 20 from it (never past
// 65535); port 0 lets the system choose.
boost::asio::ip::tcp::acceptor bind(const boost::asio::any_io_executor& executor, std::uint16_t port);

// How many completion handlers have thrown into the runtime's threads since the process started:
// each lost its own work and nothing else. Only a fault in the engine can make one throw.
std::uint64_t runtime_handler_failures();

// Work of this process that uses OpenSSL off the JS thread: every proxy thread, and each call that
// starts a proxy or makes an authority on the module's runtime. A process that is ending lets it
// finish before the exit handlers clean OpenSSL up (a dropped proxy's threads go on until its
// connections have unwound, freeing TLS state as they go), and starts no more of it.
class OpensslWork {
 public:
  // Throws once `refuse_openssl_work` has run.
  OpensslWork();
  ~OpensslWork();
  OpensslWork(const OpensslWork&) = delete;
  OpensslWork& operator=(const OpensslWork&) = delete;
};
// The process is ending: work that would begin from now on is refused.
void refuse_openssl_work();
bool openssl_work_refused();
// Waits until the starts and authorities under way have ended (OpenSSL freed under one crashes
// the process; a start gives up between its steps once work is refused), for `calls_bound` at
// most, then until the proxy threads have ended too (true), for `threads_bound` at most.
bool wait_for_openssl_work(std::chrono::steady_clock::duration calls_bound,
                           std::chrono::steady_clock::duration threads_bound);

class Proxy {
 public:
  static std::unique_ptr<Proxy> start(ProxyOptions options);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The main port and each device listener's (id, port), in no particular order.
  std::pair<std::uint16_t, std::vector<std::pair<std::string, std::uint16_t>>> bound() const;
  // The device's port: the one it already has, else a new listener.
  std::uint16_t listen(const DevicePort& device);
  void unlisten(const std::string& id);
  std::expected<void, std::string> set_rules(const std::vector<Rule>& rules);
  std::expected<void, std::string> set_decrypt(const Decrypt& decrypt);
  void forget_refusals();

  const std::shared_ptr<Shared>& shared() const { return shared_; }

  struct Runtime;

 private:
  Proxy() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Listener> main_;
};

}  // namespace tovran::proxy::server
