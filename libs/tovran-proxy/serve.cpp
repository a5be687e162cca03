#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/status.hpp>

#include "tovran-proxy/ascii.hpp"
#include "tovran-proxy/client_watch.hpp"
#include "tovran-proxy/http1.hpp"
#include "tovran-proxy/page.hpp"
#include "tovran-proxy/prefixed.hpp"
#include "tovran-proxy/server.hpp"

namespace tovran::proxy::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// How long, and for how many bytes, a refused connection is read before it closes.
constexpr std::chrono::seconds linger_time{1};
constexpr std::size_t linger_bytes = 4u << 20;

bool is_loopback(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

asio::awaitable<std::optional<client::Process>> identify(std::shared_ptr<Shared> shared, std::uint16_t source_port) {
  // The walk blocks, so this coroutine steps over to the blocking pool for it and back after.
  const auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(shared->blocking, asio::use_awaitable));
  std::optional<client::Process> found;
  try {
    found = client::find(shared->process_cache, source_port, shared->port);
  } catch (...) {
    // Identification that fails finds nobody: the connection is attributed to "Mac".
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return found;
}

template <class Stream>
asio::awaitable<void> serve_watched(Stream& stream, ClientWatch* watch, const std::shared_ptr<Shared>& shared,
                                    const PeerRef& peer, const OriginRef& origin);

asio::awaitable<void> connection(tcp::socket& socket, ClientWatch& watch, const std::shared_ptr<Shared>& shared,
                                 std::optional<FlowClient> client) {
  Tracked tracked(*shared->sockets, socket.native_handle());
  if (!tracked.live()) co_return;
  Peer peer;
  if (client) {
    peer.client = std::move(client);
  } else {
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec || !is_loopback(remote.address())) co_return;
    if (!shared->loopback_device) {
      if (auto process = co_await identify(shared, remote.port())) {
        if (process->simulator) {
          peer.client = FlowClient{process->name, ClientKind::simulator, process->simulator->udid};
        } else {
          peer.client = FlowClient{process->name, ClientKind::mac, std::nullopt};
          peer.unrecorded = true;
        }
      } else {
        peer.client = FlowClient{"Mac", ClientKind::mac, std::nullopt};
        peer.unrecorded = true;
      }
    }
  }
  watch.attach(socket);
  co_await serve_watched(socket, &watch, shared, std::make_shared<const Peer>(std::move(peer)), nullptr);
}

// Ends a connection whose client may still be sending what the proxy will not read (a refused
// head or body, an answer that came before the upload ended). Closing with its bytes unread would
// reset the connection, and the reset could take the answer with it: so the proxy's side is shut
// and what follows is read and dropped first, for a moment and up to a size.
template <class Stream>
asio::awaitable<void> linger(Stream& stream, boost::beast::flat_buffer& buffer) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  auto drop = [&]() -> asio::awaitable<void> {
    std::array<char, 16384> scrap;
    for (std::size_t dropped = 0; dropped < linger_bytes;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scrap), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      dropped += n;
    }
  };
  buffer.clear();
  asio::steady_timer limit(co_await asio::this_coro::executor, linger_time);
  co_await (drop() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Answers a head the proxy will not read (431 too large, 400 for a body it cannot delimit) and
// ends the connection.
template <class Stream>
asio::awaitable<void> refuse_head(Stream& stream, boost::beast::flat_buffer& buffer, std::string_view status) {
  std::string answer = "HTTP/1.1 " + std::string(status) +
                       "\r\ncontent-length: 0\r\nconnection: close\r\ndate: " + http1::http_date() + "\r\n\r\n";
  auto written = co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(written)) co_return;
  co_await linger(stream, buffer);
}

}  // namespace

namespace {

// The accept loop is plain completion handlers rather than a coroutine: it ends when its listener
// is stopped, and g++ 12 releases the arguments of a coroutine that ends that way twice.
struct AcceptLoop : std::enable_shared_from_this<AcceptLoop> {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<Shared> shared;
  std::optional<FlowClient> client;
  asio::steady_timer pause;
  // Keeps every worker running while the loop may still hand it a connection: one that ran out of
  // work as the proxy stopped would never start a connection accepted in that instant.
  std::vector<asio::any_io_executor> busy;

  AcceptLoop(std::shared_ptr<tcp::acceptor> a, std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<Shared> sh,
             std::optional<FlowClient> c)
      : acceptor(std::move(a)), stopped(std::move(s)), shared(std::move(sh)), client(std::move(c)),
        pause(acceptor->get_executor()) {
    for (const auto& worker : shared->workers) {
      busy.push_back(asio::prefer(worker, asio::execution::outstanding_work.tracked));
    }
  }

  void next() {
    // Connections go to the workers in turn, each on a strand of its own: the two directions of a
    // relay, and the client watch and the exchange it cancels, signal each other through
    // cancellation signals that are only safe to emit from the thread running the other.
    acceptor->async_accept(strand_beside(shared->pick_worker()),
                           [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
      self->accepted(ec, std::move(socket));
    });
  }

  void accepted(boost::system::error_code ec, tcp::socket socket) {
    if (stopped->load() || !acceptor->is_open() || ec == asio::error::operation_aborted) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      return;
    }
    if (ec) {
      // Out of descriptors, typically: a short pause instead of a busy loop until some close.
      pause.expires_after(std::chrono::milliseconds(10));
      pause.async_wait([self = shared_from_this()](boost::system::error_code) { self->next(); });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    auto watch = std::make_shared<ClientWatch>();
    asio::co_spawn(
        ex,
        [socket = std::move(socket), shared = shared, client = client, watch]() mutable -> asio::awaitable<void> {
          // A connection that fails ends alone; its exchanges have failed their flows already.
          try {
            co_await connection(socket, *watch, shared, client);
          } catch (...) {
          }
        },
        asio::bind_cancellation_slot(watch->connection_slot(), asio::detached));
    next();
  }
};

}  // namespace

void accept(const std::shared_ptr<tcp::acceptor>& acceptor, const std::shared_ptr<std::atomic<bool>>& stopped,
            const std::shared_ptr<Shared>& shared, const std::optional<FlowClient>& client) {
  std::make_shared<AcceptLoop>(acceptor, stopped, shared, client)->next();
}

namespace {

// Serves HTTP/1.1 as `serve` does; on a plain connection `watch` cancels an exchange whose client
// goes while it runs.
template <class Stream>
asio::awaitable<void> serve_watched(Stream& stream, ClientWatch* watch, const std::shared_ptr<Shared>& shared,
                                    const PeerRef& peer, const OriginRef& origin) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http1::Parser<true> parser;
    auto ec_result = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto& ec = std::get<0>(ec_result);
    if (ec) {
      if (ec == http::error::header_limit) co_await refuse_head(stream, buffer, "431 Request Header Fields Too Large");
      if (ec == http1::Fault::unframed_request) co_await refuse_head(stream, buffer, "400 Bad Request");
      co_return;
    }
    const unsigned version = parser.version();
    if (version != 10 && version != 11) co_return;
    Request request;
    request.method = parser.method();
    request.uri = parser.target();
    request.version = version;
    request.headers = parser.take_headers();
    bool keep = parser.keep_alive();
    const bool connect_request = request.method == "CONNECT";
    const bool head_request = request.method == "HEAD";
    // The proxy streams the body itself, so a client waiting for leave to send it gets it now.
    if (auto expect = request.headers.first("expect"); expect && equals_ignoring_ascii_case(*expect, "100-continue")) {
      request.headers.remove("expect");
      if (!parser.is_done()) {
        auto wec_result = co_await asio::async_write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                                    asio::as_tuple(asio::use_awaitable));
        auto& wec = std::get<0>(wec_result);
        if (wec) co_return;
      }
    }
    request.body = std::make_unique<http1::ParserBody<Stream, true>>(stream, buffer, parser);

    Response response;
    if (watch) watch->begin();
    try {
      response = co_await handle(std::move(request), shared, peer, origin);
    } catch (...) {
      if (watch) watch->stop();
      co_return;
    }
    if (watch) {
      watch->stop();
      if (watch->fired()) co_return;
    }

    const unsigned code = response.status;
    // A request whose body was not read to its end leaves the connection unusable: say so.
    if (code >= 200 && !parser.is_done()) keep = false;
    std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
    out += response.reason ? std::string_view(*response.reason) : reason_phrase(code);
    out += "\r\n";
    if (!response.headers.contains("date")) response.headers.append("date", http1::http_date());
    http1::Framing framing = http1::Framing::raw;
    const bool tunnel = connect_request && code / 100 == 2;
    if (head_request || code < 200 || code == 204 || code == 304 || tunnel) {
      framing = http1::Framing::none;
    } else if (!response.headers.contains("content-length")) {
      const auto exact = response.body ? response.body->size_hint().exact() : std::optional<std::uint64_t>(0);
      if (exact) {
        response.headers.append("content-length", std::to_string(*exact));
      } else if (version == 11) {
        response.headers.append("transfer-encoding", "chunked");
        framing = http1::Framing::chunked;
      } else {
        keep = false;
      }
    }
    if (!keep && !tunnel) response.headers.set("connection", "close");
    // An HTTP/1.0 client closes unless told otherwise; waiting for it to would hang both sides.
    if (keep && !tunnel && version == 10) response.headers.set("connection", "keep-alive");
    http1::append_headers(out, response.headers);
    out += "\r\n";
    try {
      co_await http1::write_message(stream, std::move(out), response.body.get(), framing);
    } catch (const boost::system::system_error& e) {
      // The app's connection failed under the answer: its flow may have seen the whole body
      // from the server, but the app did not get it. (A body that broke is its Tee's to report.)
      if (!is_cancellation(e)) shared->store->fail(response.flow, "The app's connection failed before the answer ended: " + describe(e));
      co_return;
    } catch (...) {
      co_return;
    }
    if (tunnel || code == 101) {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (response.take_connection) {
          response.take_connection(std::move(stream), boost::beast::buffers_to_string(buffer.data()));
          co_return;
        }
      } else {
        if (response.take_tls_connection) {
          response.take_tls_connection(std::move(stream), boost::beast::buffers_to_string(buffer.data()));
          co_return;
        }
      }
      if (response.take_connection || response.take_tls_connection) co_return;
    }
    if (!parser.is_done()) {
      // The body was refused, or answered before it ended: the app may still be sending it.
      co_await linger(stream, buffer);
      co_return;
    }
    if (!keep) co_return;
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve(Stream& stream, const std::shared_ptr<Shared>& shared, const PeerRef& peer,
                            const OriginRef& origin, ClientWatch* watch) {
  co_await serve_watched(stream, watch, shared, peer, origin);
}

template asio::awaitable<void> serve<ClientTls>(
    ClientTls&, const std::shared_ptr<Shared>&, const PeerRef&, const OriginRef&, ClientWatch*);

}  // namespace tovran::proxy::server
