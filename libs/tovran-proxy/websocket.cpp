#include <optional>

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
#include <boost/beast/http/read.hpp>

#include "tovran-proxy/http1.hpp"
#include "tovran-proxy/page.hpp"
#include "tovran-proxy/upstream.hpp"
#include "tovran-proxy/websocket.hpp"
#include "tovran-proxy/ws_relay.hpp"

namespace tovran::proxy::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The proxy's side towards the server: plain, or TLS for "https" and "wss".
struct ServerEnd {
  std::optional<tcp::socket> plain;
  std::optional<ServerTls> tls;

  template <class F>
  auto with(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

// Bytes either side sent past its head go first; then both directions run until either ends.
template <class Client>
asio::awaitable<void> relay_both(Client client, std::string client_extra, std::shared_ptr<ServerEnd> server,
                                 std::string server_extra, std::shared_ptr<Shared> shared, std::uint32_t id) {
  using namespace asio::experimental::awaitable_operators;
  FlowStore& store = *shared->store;
  // Stopping the proxy shuts both sockets down, which ends the relay.
  Tracked client_tracked(*shared->sockets, client.lowest_layer().native_handle());
  Tracked server_tracked(*shared->sockets, server->socket().native_handle());
  if (client_tracked.live() && server_tracked.live()) {
    try {
      auto both = server->with([&](auto& to_server) {
        return ws::relay(client, to_server, store, id, true, std::move(client_extra)) ||
               ws::relay(to_server, client, store, id, false, std::move(server_extra));
      });
      co_await std::move(both);
    } catch (...) {
      // However the relay ends, the flow ends with it.
    }
  }
  store.finish(id);
}

asio::awaitable<void> connect_server(ServerEnd& server, const Target& target, TlsConfig tls) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port), asio::use_awaitable);
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) {
    server.plain.emplace(std::move(socket));
    co_return;
  }
  server.tls.emplace(std::move(socket), tls.get());
  co_await client_handshake(*server.tls, target.host);
}

// Connects (and for TLS verifies) the server end. Its failure is a value: `||` with the time
// limit would otherwise wait out the limit after a refusal.
asio::awaitable<std::exception_ptr> open_server(std::shared_ptr<ServerEnd> server, Target target, TlsConfig tls) {
  try {
    co_await connect_server(*server, target, std::move(tls));
  } catch (...) {
    co_return std::current_exception();
  }
  co_return std::exception_ptr();
}

}  // namespace

asio::awaitable<Response> websocket(Request request, Target target, body::Boxed body, std::shared_ptr<Shared> shared,
                                    std::uint32_t id) {
  using namespace asio::experimental::awaitable_operators;
  FlowStore& store = *shared->store;
  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerEnd>();
  const bool secure = target.scheme == "https" || target.scheme == "wss";

  asio::steady_timer limit(executor, connect_timeout);
  try {
    TlsConfig tls = secure ? shared->websocket_tls : nullptr;
    auto first = co_await (open_server(server, target, std::move(tls)) || limit.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      store.fail(id, "Timed out connecting");
      co_return status(504, "Proxy timed out connecting");
    }
    if (auto failed = std::get<0>(first)) std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    store.fail(id, describe(e));
    co_return status(502, "Proxy could not reach the server");
  }
  Tracked tracked(*shared->sockets, server->socket().native_handle());
  if (!tracked.live()) {
    store.fail(id, "The proxy has stopped");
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
  http1::Parser<false> parser;
  try {
    auto written = server->with([&](auto& s) { return asio::async_write(s, asio::buffer(head), asio::use_awaitable); });
    co_await std::move(written);
    auto read = server->with([&](auto& s) {
      return http::async_read_header(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
    });
    auto [ec, n] = co_await std::move(read);
    if (ec == http::error::header_limit) throw std::runtime_error("The response head is too large");
    if (ec) throw boost::system::system_error(ec);
  } catch (const std::exception& e) {
    store.fail(id, describe(e));
    co_return status(502, "Proxy could not reach the server");
  }
  Response response;
  response.status = static_cast<std::uint16_t>(parser.status());
  response.reason = parser.reason();
  for (const auto& entry : parser.headers().entries()) {
    for (const auto& value : entry.values) {
      if (HeaderMap::valid_value(value)) response.headers.append(entry.name, value);
    }
  }
  store.respond(id, response.status, header_list(response.headers));

  if (response.status == 101) {
    response.body = body::full("");
    // The client side is a plain connection, or the TLS of an intercepted tunnel.
    auto take = [server, extra = boost::beast::buffers_to_string(buffer.data()), shared, id](auto client,
                                                                                              std::string client_extra) {
      auto ex = client.get_executor();
      asio::co_spawn(ex, relay_both(std::move(client), std::move(client_extra), server, extra, shared, id),
                     asio::detached);
    };
    response.take_connection = take;
    response.take_tls_connection = take;
    co_return response;
  }
  // An answer that refuses the upgrade is short: it is read whole, within `read_whole`'s limit.
  std::string answer;
  try {
    auto body = server->with([&](auto& s) -> body::Boxed {
      return std::make_unique<http1::ParserBody<std::remove_reference_t<decltype(s)>, false>>(s, buffer, parser);
    });
    answer = co_await read_whole(*body);
  } catch (const std::exception& e) {
    store.fail(id, describe(e));
    co_return status(502, "Proxy could not reach the server");
  }
  response.headers.remove("transfer-encoding");
  response.headers.remove("content-length");
  const auto size = answer.size();
  response.body = std::make_unique<body::Tee>(body::full(std::move(answer)), shared->store, id, Side::response, size);
  co_return response;
}

}  // namespace tovran::proxy::server
