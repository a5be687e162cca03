#pragma once

// The pooled client that carries requests to their servers: plain for "http", verified TLS for
// "https", idle connections kept for reuse up to 60 s.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tovran-proxy/message.hpp"
#include "tovran-proxy/openssl_util.hpp"
#include "tovran-proxy/sockets.hpp"
#include "tovran-proxy/target.hpp"

namespace tovran::proxy::server {

inline constexpr std::chrono::seconds connect_timeout{60};
inline constexpr std::chrono::seconds pool_idle{60};

// The proxy's side of a TLS connection to a server.
using ServerTls = TlsStream<boost::asio::ip::tcp::socket>;

struct UpstreamResponse {
  std::uint16_t status = 0;
  std::optional<std::string> reason;  // as an HTTP/1 server wrote it; HTTP/2 has none
  HeaderMap headers;
  body::Boxed body;
};

namespace h2 {
class ClientSession;
}

class Upstream : public std::enable_shared_from_this<Upstream> {
 public:
  // `tls` offers "h2" and "http/1.1"; a server that picks "h2" gets one pooled connection per
  // origin and runtime thread, whose loops run on a strand of that thread.
  Upstream(TlsConfig tls, std::shared_ptr<SocketSet> sockets) : tls_(std::move(tls)), sockets_(std::move(sockets)) {}

  // Sends the request (origin-form `path`, HTTP/1.1) and gives the response once its head is read;
  // interim 1xx answers are skipped. Connection, TLS and protocol failures throw. Connections are
  // pooled per runtime thread: a request only takes one opened on its own thread.
  boost::asio::awaitable<UpstreamResponse> send(const Target& target, std::string method, HeaderMap headers,
                                                body::Boxed body);

  struct Connection;

 private:
  // Where a pooled connection may be reused: its runtime thread and its scheme and authority.
  using PoolKey = std::pair<const boost::asio::execution_context*, std::string>;
  struct PoolKeyHash {
    std::size_t operator()(const PoolKey& k) const noexcept {
      return std::hash<std::string>()(k.second) ^ std::hash<const void*>()(k.first);
    }
  };

  struct Opening;
  class OpeningGuard;

  std::shared_ptr<Connection> take(const PoolKey& key);
  std::shared_ptr<h2::ClientSession> take_h2(const PoolKey& key);
  boost::asio::awaitable<std::shared_ptr<h2::ClientSession>> wait_h2(const PoolKey& key);
  std::shared_ptr<h2::ClientSession> start_h2(std::shared_ptr<Connection> connection,
                                              const boost::asio::any_io_executor& here);
  void give_back(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<std::shared_ptr<Connection>> open(const Target& target, PoolKey key);

  TlsConfig tls_;
  std::shared_ptr<SocketSet> sockets_;
  std::mutex mutex_;
  std::unordered_map<PoolKey, std::vector<std::shared_ptr<Connection>>, PoolKeyHash> idle_;
  std::unordered_map<PoolKey, std::shared_ptr<h2::ClientSession>, PoolKeyHash> h2_;
  // A TLS connection being opened on a thread to an origin not known to speak only HTTP/1.1: the
  // thread's other requests to that origin wait for it, as it may carry them all over HTTP/2.
  std::unordered_map<PoolKey, std::shared_ptr<Opening>, PoolKeyHash> opening_;
  // Origins (per thread) whose server chose HTTP/1.1: their requests open connections at once.
  std::unordered_set<PoolKey, PoolKeyHash> http1_;
};

// Opens a TCP connection with name resolution and no-delay, within `connect_timeout`; throws
// "Timed out connecting" or the system's error.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(const std::string& host, std::uint16_t port);

// The TLS handshake with a server that must prove to be `host` (a name or an address); throws the
// handshake's error with the reason verification failed.
boost::asio::awaitable<void> client_handshake(ServerTls& tls, const std::string& host);

}  // namespace tovran::proxy::server
