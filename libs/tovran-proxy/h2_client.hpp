#pragma once

// HTTP/2 to servers that chose "h2": one pooled connection per origin carries many requests, each
// a stream. Interim 1xx answers are skipped.

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "tovran-proxy/h2_session.hpp"
#include "tovran-proxy/upstream.hpp"

namespace tovran::proxy::server::h2 {

// What the client side announces.
inline constexpr std::uint32_t client_stream_window = 2u << 20;
inline constexpr std::uint32_t client_window = 5u << 20;

class ClientSession : public Session {
 public:
  explicit ClientSession(asio::any_io_executor ex);

  // Under the lock: whether a new request may go on this connection.
  bool usable() const { return !dead && !goaway; }
  void stream_ended(Stream&) override;

  bool goaway = false;
  bool pooled = true;  // once out of the pool, the connection closes with its last stream
  std::size_t active = 0;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
};

// The request never reached the server (the connection was going away, or the server refused the
// stream unprocessed), so it may be sent again on another connection.
class Unsent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends the request as one stream and gives the response once its final head has arrived and the
// request body has gone out. `body` is left untouched when this throws `Unsent` before sending.
asio::awaitable<UpstreamResponse> request(std::shared_ptr<ClientSession> session, const Target& target,
                                          const std::string& method, const HeaderMap& headers, body::Boxed& body);

}  // namespace tovran::proxy::server::h2
