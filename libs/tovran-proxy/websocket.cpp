#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tovran-proxy/page.hpp"
#include "tovran-proxy/websocket.hpp"
#include "tovran-proxy/ws_relay.hpp"

namespace tovran::proxy::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes either side sent past its head go first; then both directions run until either ends.
asio::awaitable<void> relay_both(tcp::socket client, std::string client_extra, tcp::socket server,
                                 std::string server_extra, std::shared_ptr<FlowStore> store, std::uint32_t id) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (ws::relay(client, server, *store, id, true, std::move(client_extra)) ||
              ws::relay(server, client, *store, id, false, std::move(server_extra)));
  } catch (const std::exception&) {
  }
  store->finish(id);
}

asio::awaitable<void> connect_to(std::shared_ptr<tcp::socket> socket, std::string host, std::uint16_t port) {
  tcp::resolver resolver(socket->get_executor());
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  co_await asio::async_connect(*socket, endpoints, asio::use_awaitable);
}

}  // namespace

asio::awaitable<Response> websocket(Request request, Target target, body::Boxed body, std::shared_ptr<Shared> shared,
                                    std::uint32_t id) {
  using namespace asio::experimental::awaitable_operators;
  FlowStore& store = *shared->store;
  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<tcp::socket>(executor);

  if (target.scheme == "https" || target.scheme == "wss") {
    store.fail(id, "Secure WebSocket servers are not relayed");
    co_return status(502, "Proxy could not reach the server");
  }
  asio::steady_timer limit(executor, std::chrono::seconds(60));
  try {
    auto first = co_await (connect_to(server, target.host, target.port) || limit.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      store.fail(id, "Timed out connecting");
      co_return status(504, "Proxy timed out connecting");
    }
  } catch (const std::exception& e) {
    store.fail(id, describe(e));
    co_return status(502, "Proxy could not reach the server");
  }

  std::string head = request.method + " " + target.path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : header_list(request.headers)) head += name + ": " + value + "\r\n";
  std::string payload;
  if (body) payload = co_await collect(*body);
  if (!payload.empty() && !request.headers.contains("content-length")) {
    head += "content-length: " + std::to_string(payload.size()) + "\r\n";
  }
  head += "\r\n" + payload;

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16u << 20);
  try {
    co_await asio::async_write(*server, asio::buffer(head), asio::use_awaitable);
    co_await http::async_read_header(*server, buffer, parser, asio::use_awaitable);
  } catch (const std::exception& e) {
    store.fail(id, describe(e));
    co_return status(502, "Proxy could not reach the server");
  }
  Response response;
  response.status = static_cast<std::uint16_t>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    if (auto name = HeaderMap::parse_name(std::string(field.name_string())); name && HeaderMap::valid_value(field.value())) {
      response.headers.append(*name, field.value());
    }
  }
  store.respond(id, response.status, header_list(response.headers));

  if (response.status == 101) {
    response.body = body::full("");
    response.take_connection = [server, extra = boost::beast::buffers_to_string(buffer.data()), store = shared->store,
                                id](tcp::socket client, std::string client_extra) mutable {
      auto ex = client.get_executor();
      asio::co_spawn(ex, relay_both(std::move(client), std::move(client_extra), std::move(*server), std::move(extra), store, id),
                     asio::detached);
    };
    co_return response;
  }
  try {
    co_await http::async_read(*server, buffer, parser, asio::use_awaitable);
  } catch (const std::exception& e) {
    store.fail(id, describe(e));
    co_return status(502, "Proxy could not reach the server");
  }
  std::string answer = std::move(parser.get().body());
  response.headers.remove("transfer-encoding");
  response.headers.remove("content-length");
  const auto size = answer.size();
  response.body = std::make_unique<body::Tee>(body::full(std::move(answer)), shared->store, id, Side::response, size);
  co_return response;
}

}  // namespace tovran::proxy::server
