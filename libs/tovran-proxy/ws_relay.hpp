#pragma once

// One direction of a WebSocket conversation: bytes are forwarded as they arrive and, for a
// recorded flow, read into messages on the side.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tovran-proxy/flow_store.hpp"
#include "tovran-proxy/ws.hpp"

namespace tovran::proxy::ws {

// Relays `from` to `to` until `from` ends or either side fails, then shuts `to` for sending.
// `first` holds bytes already read from `from` (past an HTTP head); they go first. With id 0
// nothing is parsed.
template <class From, class To>
boost::asio::awaitable<void> relay(From& from, To& to, FlowStore& store, std::uint32_t id,
                                   bool outgoing, std::string first = {}) {
  namespace asio = boost::asio;
  FrameReader reader;
  std::array<char, 16384> buffer;
  std::string_view chunk = first;
  bool have = !chunk.empty();
  for (;;) {
    if (!have) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      chunk = std::string_view(buffer.data(), n);
    }
    have = false;
    if (id != 0) {
      for (const Read& r : reader.feed(chunk)) store.message(id, outgoing, r.kind, r.data, r.size);
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), chunk.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (wec || written == 0) break;
  }
  boost::system::error_code ignored;
  // Over TLS too only the TCP side is shut: a close_notify would wait on the other direction.
  to.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace tovran::proxy::ws
