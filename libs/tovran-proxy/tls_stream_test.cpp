#include "tovran-proxy/tls_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/pem.h>

#include "tovran-proxy/ca.hpp"
#include "tovran-proxy/openssl_util.hpp"

namespace tovran::proxy::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Our stream, and Asio's: the peer that shows ours speaks TLS as others do, and the stream whose
// error codes ours keeps.
using Ours = TlsStream<tcp::socket>;
using Asios = ssl::stream<tcp::socket>;

TlsConfig client_config(const std::string& trusted_pem) {
  TlsConfig config = share(SSL_CTX_new(TLS_client_method()));
  BioPtr in = memory_bio(trusted_pem);
  X509Ptr root(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(config.get()), root.get());
  SSL_CTX_set_verify(config.get(), SSL_VERIFY_PEER, nullptr);
  return config;
}

struct Configs {
  std::shared_ptr<ca::CertificateAuthority> ca = ca::CertificateAuthority::generate();
  TlsConfig server = ca->server_config("localhost");
  TlsConfig client = client_config(ca->cert_pem());
  // Trusts another root only, so it refuses the server's certificate.
  TlsConfig stranger = client_config(ca::CertificateAuthority::generate()->cert_pem());
};
const Configs& configs() {
  static const Configs c;
  return c;
}

template <class Stream>
Stream make(tcp::socket socket, SSL_CTX* context) {
  if constexpr (std::is_same_v<Stream, Ours>) {
    return Ours(std::move(socket), context);
  } else {
    SSL_CTX_up_ref(context);
    ssl::context wrapped(context);
    return Asios(std::move(socket), wrapped);
  }
}

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Runs the loop until its work is done, within a generous limit; false when the limit ran out.
bool run(asio::io_context& io) {
  io.run_for(std::chrono::seconds(60));
  return io.stopped();
}

template <class Stream>
asio::awaitable<error_code> handshake(Stream& stream, ssl::stream_base::handshake_type type) {
  auto [ec] = co_await stream.async_handshake(type, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// A client and a server over a connected pair, shaken hands.
template <class Client, class Server>
struct Connected {
  asio::io_context io;
  std::optional<Client> client;
  std::optional<Server> server;

  Connected() {
    auto [a, b] = socket_pair(io);
    client.emplace(make<Client>(std::move(a), configs().client.get()));
    server.emplace(make<Server>(std::move(b), configs().server.get()));
    SSL_set1_host(client->native_handle(), "localhost");
    error_code client_ec = asio::error::would_block, server_ec = asio::error::would_block;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { client_ec = co_await handshake(*client, ssl::stream_base::client); },
                   asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { server_ec = co_await handshake(*server, ssl::stream_base::server); },
                   asio::detached);
    EXPECT_TRUE(run(io));
    EXPECT_FALSE(client_ec) << client_ec.message();
    EXPECT_FALSE(server_ec) << server_ec.message();
    io.restart();
  }
};

// Bytes that change along their length and from one `stream` number to the next, so a piece that
// arrives twice, goes missing or lands in the wrong place is seen.
std::string varied_bytes(std::size_t size, unsigned stream) {
  std::string out(size, '\0');
  std::minstd_rand random(stream);
  for (char& c : out) c = static_cast<char>(random() >> 8);
  return out;
}

// Writes `data` in pieces; with `key_updates`, every fourth piece asks the peer for a key update,
// whose answer the peer's read makes while the peer's own write may be under way.
template <class Stream>
asio::awaitable<void> send_all(Stream& stream, const std::string& data, std::size_t piece, bool key_updates) {
  for (std::size_t at = 0, n = 0; at < data.size(); at += piece, ++n) {
    if (key_updates && n % 4 == 3) SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED);
    co_await asio::async_write(stream, asio::buffer(data.data() + at, std::min(piece, data.size() - at)),
                               asio::use_awaitable);
  }
}

template <class Stream>
asio::awaitable<void> receive(Stream& stream, std::size_t size, std::size_t buffer_size, std::string& got) {
  std::vector<char> buffer(buffer_size);
  while (got.size() < size) {
    const std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    got.append(buffer.data(), n);
  }
}

struct DuplexCase {
  const char* name;
  std::size_t write_piece;
  std::size_t read_buffer;
  bool key_updates;
  // The client reads only once it has written all, through small socket buffers: the server's
  // write waits on the socket while its read answers the client's key updates.
  bool client_reads_last = false;
  std::size_t size = 2u << 20;  // each way
};

template <class Client>
void both_ways_at_once(const DuplexCase& c) {
  SCOPED_TRACE(c.name);
  Connected<Client, Ours> pair;
  const std::string up = varied_bytes(c.size, 1), down = varied_bytes(c.size, 2);
  std::string got_up, got_down;
  int done = 0;
  auto count = [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << x.what();
      }
    }
    ++done;
  };
  if (c.client_reads_last) {
    auto small = [](auto& socket) {
      socket.set_option(asio::socket_base::send_buffer_size(16384));
      socket.set_option(asio::socket_base::receive_buffer_size(16384));
    };
    small(pair.client->lowest_layer());
    small(pair.server->lowest_layer());
    ++done;
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
      co_await send_all(*pair.client, up, c.write_piece, c.key_updates);
      co_await receive(*pair.client, down.size(), c.read_buffer, got_down);
    }, count);
  } else {
    asio::co_spawn(pair.io, send_all(*pair.client, up, c.write_piece, c.key_updates), count);
    asio::co_spawn(pair.io, receive(*pair.client, down.size(), c.read_buffer, got_down), count);
  }
  asio::co_spawn(pair.io, send_all(*pair.server, down, c.write_piece, c.key_updates), count);
  asio::co_spawn(pair.io, receive(*pair.server, up.size(), c.read_buffer, got_up), count);
  ASSERT_TRUE(run(pair.io));
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(got_up == up) << got_up.size() << " bytes came of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " bytes came of " << down.size();
}

const DuplexCase duplex_cases[] = {
    {"writes of several batches, reads smaller than a record", 1u << 20, 1000, false},
    {"small writes, large reads", 3000, 256u << 10, false},
    {"key updates both ways", 100u << 10, 16u << 10, true},
    {"key updates answered while a write waits on the socket", 8u << 10, 16u << 10, true, true, 256u << 10},
};

TEST(TlsStream, CarriesBothDirectionsAtOnceIntactAgainstItself) {
  for (const DuplexCase& c : duplex_cases) both_ways_at_once<Ours>(c);
}

TEST(TlsStream, CarriesBothDirectionsAtOnceIntactAgainstAsiosStream) {
  for (const DuplexCase& c : duplex_cases) both_ways_at_once<Asios>(c);
}

// How a read ends after the peer's last bytes: with or without its close_notify.
template <class Reader>
std::pair<std::string, error_code> read_to_end(bool close_notify) {
  Connected<Asios, Reader> pair;
  std::string got;
  error_code end;
  asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(*pair.client, asio::buffer(std::string_view("last words")), asio::use_awaitable);
    if (close_notify) {
      // Waits for an answer that never comes; closing below ends it.
      pair.client->async_shutdown([](error_code) {});
    } else {
      // Only shut: a close with the server's session tickets unread would reset the connection.
      pair.client->lowest_layer().shutdown(tcp::socket::shutdown_send);
    }
  }, asio::detached);
  asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
    std::array<char, 4> buffer;
    for (;;) {
      auto [ec, n] = co_await pair.server->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      got.append(buffer.data(), n);
      if (ec) {
        end = ec;
        break;
      }
    }
    pair.server->lowest_layer().close();
    if (pair.client->lowest_layer().is_open()) pair.client->lowest_layer().close();
  }, asio::detached);
  EXPECT_TRUE(run(pair.io));
  return {got, end};
}

TEST(TlsStream, APeerThatClosesWithoutCloseNotifyTruncatesTheStreamAsAsiosDoes) {
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "no close_notify");
    const auto ours = read_to_end<Ours>(close_notify);
    EXPECT_EQ(ours.first, "last words");
    EXPECT_EQ(ours.second, close_notify ? error_code(asio::error::eof) : error_code(ssl::error::stream_truncated))
        << ours.second.message();
    EXPECT_EQ(ours, read_to_end<Asios>(close_notify));
  }
}

struct HandshakeOutcome {
  error_code client, server;
  int alert_at_server = -1;
  long verify = X509_V_OK;
};

// A handshake with a client that trusts another root, or one that leaves as it starts.
template <class Stream>
HandshakeOutcome failed_handshake(bool client_leaves) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  std::optional<Stream> client, server;
  client.emplace(make<Stream>(std::move(a), configs().stranger.get()));
  server.emplace(make<Stream>(std::move(b), configs().server.get()));
  SSL_set1_host(client->native_handle(), "localhost");
  HandshakeOutcome out;
  watch_fatal_alert(server->native_handle(), &out.alert_at_server);
  if (client_leaves) {
    client->lowest_layer().close();
  } else {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      out.client = co_await handshake(*client, ssl::stream_base::client);
      out.verify = SSL_get_verify_result(client->native_handle());
    }, asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.server = co_await handshake(*server, ssl::stream_base::server); },
                 asio::detached);
  EXPECT_TRUE(run(io));
  watch_fatal_alert(server->native_handle(), nullptr);
  return out;
}

TEST(TlsStream, FailedHandshakesEndWithAsiosCodesAndTheClientsAlert) {
  for (bool client_leaves : {false, true}) {
    SCOPED_TRACE(client_leaves ? "client leaves" : "client refuses the certificate");
    const HandshakeOutcome ours = failed_handshake<Ours>(client_leaves);
    const HandshakeOutcome asios = failed_handshake<Asios>(client_leaves);
    EXPECT_TRUE(ours.server) << "the server's handshake failed";
    EXPECT_EQ(ours.server, asios.server) << ours.server.message() << " / " << asios.server.message();
    EXPECT_EQ(ours.server.message(), asios.server.message());
    EXPECT_EQ(ours.client, asios.client) << ours.client.message() << " / " << asios.client.message();
    EXPECT_EQ(ours.verify, asios.verify);
    EXPECT_EQ(ours.alert_at_server, asios.alert_at_server);
    if (client_leaves) {
      EXPECT_EQ(ours.server, error_code(ssl::error::stream_truncated));
      EXPECT_EQ(ours.alert_at_server, -1);
    } else {
      EXPECT_EQ(ours.alert_at_server, SSL_AD_UNKNOWN_CA);
      EXPECT_EQ(ours.verify, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
      EXPECT_NE(ours.client.message().find("certificate verify failed"), std::string::npos) << ours.client.message();
    }
  }
}

}  // namespace
}  // namespace tovran::proxy::server
