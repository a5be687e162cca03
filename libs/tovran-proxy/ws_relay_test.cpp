#include "tovran-proxy/ws_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

namespace tovran::proxy::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

TEST(WsRelay, ForwardsEveryByteAndRecordsWholeMessages) {
  asio::io_context io;
  auto store = std::make_shared<FlowStore>();
  const std::uint32_t id = store->insert(FlowStore::blank("GET", "ws://h/", "ws", "h", "/", std::nullopt), "HTTP/1.1", {});
  auto [app, app_proxy] = socket_pair(io);
  auto [proxy_server, server] = socket_pair(io);
  asio::co_spawn(io, relay(app_proxy, proxy_server, *store, id, true), asio::detached);

  // A masked text message in two fragments with a ping between, then a 300 KiB binary frame.
  std::string bytes = std::string("\x01\x82\x00\x00\x00\x00hi", 8) + std::string("\x89\x80\x00\x00\x00\x00", 6) +
                      std::string("\x80\x81\x00\x00\x00\x00!", 7);
  const std::string big(300 * 1024, 'z');
  bytes += std::string("\x82\x7f\x00\x00\x00\x00\x00\x04\xb0\x00", 10) + big;
  // Written while the relay runs, so no socket buffer has to hold it all.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(app, asio::buffer(bytes), asio::use_awaitable);
    app.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);

  std::string got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    char chunk[65536];
    for (;;) {
      auto [ec, n] = co_await server.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      got.append(chunk, n);
    }
  }, asio::detached);
  io.run();

  EXPECT_EQ(got, bytes);
  const auto detail = store->detail(id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->messages.size(), 3u);
  EXPECT_EQ(detail->messages[0].kind, WsKind::ping);
  EXPECT_EQ(detail->messages[1].text, "hi!");
  EXPECT_TRUE(detail->messages[1].outgoing);
  EXPECT_EQ(detail->messages[2].size, 300.0 * 1024);
  EXPECT_TRUE(detail->messages[2].truncated);
}

}  // namespace
}  // namespace tovran::proxy::ws
