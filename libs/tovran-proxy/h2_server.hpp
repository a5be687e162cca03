#pragma once

// HTTP/2 served inside intercepted tunnels whose handshake chose "h2": every stream is a task of
// its own that goes through `handle` like an HTTP/1.1 request.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tovran-proxy/h2_session.hpp"
#include "tovran-proxy/server.hpp"

namespace tovran::proxy::server::h2 {

// What the server side announces and holds to.
inline constexpr std::uint32_t max_streams = 200;
inline constexpr std::uint32_t window = 1u << 20;        // per stream and for the connection
inline constexpr std::uint32_t header_list = 16u << 10;  // name + value + 32 per field, as counted by HTTP/2

class ServerSession : public Session {
 public:
  // Called under the session's lock for every complete request head; it starts the stream's task.
  using OnRequest = std::function<void(const StreamRef&)>;

  ServerSession(asio::any_io_executor ex, OnRequest on_request);

  OnRequest on_request;
  std::uint32_t live = 0;  // requests handed on whose task has not ended, reset or not
};

// Serves HTTP/2 on the stream until the connection ends.
template <class ByteStream>
asio::awaitable<void> serve_h2(ByteStream& stream, std::shared_ptr<Shared> shared, PeerRef peer, OriginRef origin);

}  // namespace tovran::proxy::server::h2
