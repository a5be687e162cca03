#include <sys/socket.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "tovran-proxy/h2_server.hpp"
#include "tovran-proxy/page.hpp"
#include "tovran-proxy/prefixed.hpp"
#include "tovran-proxy/client_watch.hpp"
#include "tovran-proxy/server.hpp"
#include "tovran-proxy/upstream.hpp"

namespace tovran::proxy::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view refusal_text =
    "The device does not trust the Proxy certificate. This host is passed through undecrypted until it does.";

bool is_refusal(int alert) {
  switch (alert) {
    case SSL_AD_HANDSHAKE_FAILURE:
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_DECRYPT_ERROR:
      return true;
    default:
      return false;
  }
}

using Client = Prefixed<tcp::socket>;

// Copies one direction until its end, then half-closes the other side. The first error closes
// both sockets, so the other direction stops too.
template <class From, class To>
asio::awaitable<boost::system::error_code> pump(From& from, To& to, std::uint64_t& count,
                                                boost::system::error_code& first_error, tcp::socket& a, tcp::socket& b) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto ec_result = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto& ec = std::get<0>(ec_result);
    auto& n = std::get<1>(ec_result);
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
      co_return boost::system::error_code();
    }
    if (!ec) {
      auto wec_result = co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      auto& wec = std::get<0>(wec_result);
      ec = wec;
      if (!ec) count += n;
    }
    if (ec) {
      if (!first_error) first_error = ec;
      // Shut down rather than closed: the other direction may be waiting on these sockets on
      // the other worker thread, and the system call wakes it safely.
      ::shutdown(a.native_handle(), SHUT_RDWR);
      ::shutdown(b.native_handle(), SHUT_RDWR);
      co_return ec;
    }
  }
}

asio::awaitable<void> tunnel(Client client, const std::string& host, std::uint16_t port,
                             const std::shared_ptr<Shared>& shared, const PeerRef& peer) {
  FlowStore& store = *shared->store;
  const std::uint32_t id = peer->unrecorded ? 0 : store.tunnel(host, port, peer->client);
  std::optional<tcp::socket> server;
  try {
    server.emplace(co_await connect_tcp(host, port));
  } catch (...) {
    store.tunnel_closed(id, 0, 0, describe_current());
    co_return;
  }
  Tracked tracked(*shared->sockets, server->native_handle());
  std::uint64_t sent = 0, received = 0;
  boost::system::error_code first_error;
  tcp::socket& app = client.inner();
  try {
    co_await (pump(client, *server, sent, first_error, app, *server) &&
              pump(*server, client, received, first_error, app, *server));
  } catch (...) {
    store.tunnel_closed(id, sent, received, describe_current());
    co_return;
  }
  // Whatever was relayed before an error still happened; the error says why it stopped.
  store.tunnel_closed(id, sent, received,
                      first_error ? std::optional<std::string>(first_error.message()) : std::nullopt);
}

asio::awaitable<void> intercept(tcp::socket& socket, std::string& prefix, const std::string& host, std::uint16_t port,
                                const std::shared_ptr<Shared>& shared, const PeerRef& peer, ClientWatch& watch) {
  // Stopping the proxy shuts the app's side down too, which ends whatever runs on it.
  Tracked tracked(*shared->sockets, socket.native_handle());
  if (!tracked.live()) co_return;
  if (prefix.empty()) {
    char byte = 0;
    auto ec_result = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    auto& ec = std::get<0>(ec_result);
    auto& n = std::get<1>(ec_result);
    if (ec || n == 0) co_return;
    prefix.assign(1, byte);
  }
  const bool tls_hello = static_cast<unsigned char>(prefix[0]) == 0x16;
  Client client(std::move(socket), std::move(prefix));
  if (!tls_hello || !shared->decrypts(host, *peer)) {
    co_await tunnel(std::move(client), host, port, shared, peer);
    co_return;
  }

  FlowStore& store = *shared->store;
  TlsConfig config;
  try {
    config = shared->ca->server_config(host);
  } catch (const std::exception& e) {
    store.fail(store.tunnel(host, port, peer->client), describe(e));
    co_return;
  }
  ClientTls tls(std::move(client), config.get());
  int alert = -1;
  watch_fatal_alert(tls.native_handle(), &alert);
  auto ec_result = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  auto& ec = std::get<0>(ec_result);
  watch_fatal_alert(tls.native_handle(), nullptr);
  if (ec) {
    if (is_refusal(alert)) {
      shared->refuse(*peer, host);
      if (const std::uint32_t id = store.tunnel(host, port, peer->client)) store.distrust(id, std::string(refusal_text));
    }
    co_return;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(tls.native_handle(), &protocol, &length);
  auto origin = std::make_shared<const Origin>(Origin{host, port});
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2") {
    tls::keep_record_buffers(tls.native_handle());
    co_await h2::serve_h2(tls, shared, peer, origin);
    co_return;
  }
  // The app's HTTP/1.1 inside is watched as on the plain port: a client that leaves after its
  // whole request is seen at the tunnel's socket, not by a read the exchange makes.
  watch.attach(tls.next_layer().inner());
  co_await serve(tls, shared, peer, origin, &watch);
}

}  // namespace

Response connect(const Request& request, std::shared_ptr<Shared> shared, PeerRef peer) {
  auto authority = parse_authority(request.uri);
  if (!authority) return status(400, "CONNECT needs a host and a port");
  Response response;
  response.status = 200;
  response.body = body::full("");
  response.take_connection = [shared, peer, host = authority->host,
                              port = authority->port.value_or(443)](tcp::socket socket, std::string rest) {
    auto ex = socket.get_executor();
    auto watch = std::make_shared<ClientWatch>();
    asio::co_spawn(
        ex,
        [socket = std::move(socket), rest = std::move(rest), host, port, shared, peer, watch]() mutable
        -> asio::awaitable<void> {
          // The tunnel's flows record their own failures; the connection just ends.
          try {
            co_await intercept(socket, rest, host, port, shared, peer, *watch);
          } catch (...) {
          }
        },
        asio::bind_cancellation_slot(watch->connection_slot(), asio::detached));
  };
  return response;
}

}  // namespace tovran::proxy::server
