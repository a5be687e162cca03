#pragma once

// The pooled client that carries requests to their servers: plain for "http", verified TLS for
// "https", idle connections kept for reuse up to 60 s.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "tovran-proxy/message.hpp"
#include "tovran-proxy/openssl_util.hpp"
#include "tovran-proxy/sockets.hpp"
#include "tovran-proxy/target.hpp"

namespace tovran::proxy::server {

inline constexpr std::chrono::seconds connect_timeout{60};
inline constexpr std::chrono::seconds pool_idle{60};

struct UpstreamResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  body::Boxed body;
};

namespace h2 {
class ClientSession;
}

class Upstream : public std::enable_shared_from_this<Upstream> {
 public:
  // `tls` offers "h2" and "http/1.1"; a server that picks "h2" gets one pooled connection per
  // origin, whose loops run on a strand of `executor`.
  Upstream(TlsConfig tls, std::shared_ptr<SocketSet> sockets, boost::asio::any_io_executor executor)
      : tls_(std::move(tls)), sockets_(std::move(sockets)), executor_(std::move(executor)) {}

  // Sends the request (origin-form `path`, HTTP/1.1) and gives the response once its head is read;
  // interim 1xx answers are skipped. Connection, TLS and protocol failures throw.
  boost::asio::awaitable<UpstreamResponse> send(const Target& target, std::string method, HeaderMap headers,
                                                body::Boxed body);

  struct Connection;

 private:
  std::shared_ptr<Connection> take(const std::string& key);
  std::shared_ptr<h2::ClientSession> take_h2(const std::string& key);
  std::shared_ptr<h2::ClientSession> start_h2(std::shared_ptr<Connection> connection);
  void give_back(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<std::shared_ptr<Connection>> open(const Target& target);

  TlsConfig tls_;
  std::shared_ptr<SocketSet> sockets_;
  std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  std::unordered_map<std::string, std::shared_ptr<h2::ClientSession>> h2_;
};

// Opens a TCP connection with name resolution and no-delay, within `connect_timeout`; throws
// "Timed out connecting" or the system's error.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(const std::string& host, std::uint16_t port);

// The TLS handshake with a server that must prove to be `host` (a name or an address); throws the
// handshake's error with the reason verification failed.
boost::asio::awaitable<void> client_handshake(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& tls,
                                              const std::string& host);

}  // namespace tovran::proxy::server
