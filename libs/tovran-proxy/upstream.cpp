#include "tovran-proxy/upstream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "tovran-proxy/h2_client.hpp"
#include "tovran-proxy/http1.hpp"
#include "tovran-proxy/shared.hpp"

namespace tovran::proxy::server {
namespace {

// A response head is read with room behind it for a body of up to 128 KiB, which then needs no
// read of its own.
constexpr std::size_t response_read = 130u << 10;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string pool_key(const Target& t) { return std::string(t.scheme) + "://" + t.authority(); }

// A status of no answer: three digits are all a status line can carry, but they may start with 0.
void check_status(unsigned code) {
  if (code >= 100 && code <= 999) return;
  char text[64];
  std::snprintf(text, sizeof text, "The server's status %03u is not a status", code);
  throw std::runtime_error(text);
}

UpstreamResponse checked(UpstreamResponse response) {
  check_status(response.status);
  return response;
}

// A request that may be sent twice with the effect of once.
bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

}  // namespace

struct Upstream::Connection {
  PoolKey key;
  std::optional<tcp::socket> plain;
  std::optional<ServerTls> tls;
  http1::beast::flat_buffer buffer;
  std::optional<http1::Parser<false>> parser;
  std::chrono::steady_clock::time_point idle_since;
  bool reused = false;
  bool h2 = false;  // the server chose HTTP/2
  std::optional<Tracked> tracked;  // declared last, so it lets go before the socket closes

  template <class F>
  auto with(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }

  // Whether bytes past the last complete answer are at hand: they answer no request of ours.
  bool holds_more() {
    if (buffer.size() > 0) return true;
    if (!tls) return false;
    SSL* ssl = tls->native_handle();
    return SSL_pending(ssl) > 0 || BIO_pending(SSL_get_rbio(ssl)) > 0;
  }

  // Whether the server has neither sent anything nor closed since the last answer, so a request
  // written now reaches it and what comes back is the answer to it. One non-blocking peek, made
  // only when a connection is taken from the pool.
  bool quiet() {
    if (holds_more()) return false;
    char byte;
    const int fd = tls ? tls->lowest_layer().native_handle() : plain->native_handle();
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

asio::awaitable<tcp::socket> connect_tcp(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(connect_timeout);
  auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
    auto rec_result = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    auto& rec = std::get<0>(rec_result);
    auto& endpoints = std::get<1>(rec_result);
    if (rec) co_return rec;
    auto cec_result = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    co_return std::get<0>(cec_result);
  };
  auto outcome = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Cancelled (the client left), either wait may end first: neither is a time-out then.
  const boost::system::error_code ec =
      outcome.index() == 0 ? std::get<0>(outcome) : std::get<0>(std::get<1>(outcome));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (outcome.index() == 1) throw std::runtime_error("Timed out connecting");
  if (ec) throw std::runtime_error(ec.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

std::shared_ptr<Upstream::Connection> Upstream::take(const PoolKey& key) {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty() && !c) {
        c = std::move(list.back());
        list.pop_back();
        if (now - c->idle_since >= pool_idle) c.reset();
      }
      if (!c) return nullptr;
    }
    // One the server closed, or sent anything on while it sat here, is out of step with it: it
    // closes as it goes.
    if (c->quiet()) {
      c->reused = true;
      return c;
    }
  }
}

void Upstream::give_back(std::shared_ptr<Connection> c) {
  c->idle_since = std::chrono::steady_clock::now();
  c->parser.reset();
  std::lock_guard lock(mutex_);
  auto& list = idle_[c->key];
  // Old idle connections go when new ones come back, so the pool never holds stale sockets long.
  std::erase_if(list, [&](const auto& o) { return c->idle_since - o->idle_since >= pool_idle; });
  list.push_back(std::move(c));
}

asio::awaitable<std::shared_ptr<Upstream::Connection>> Upstream::open(const Target& target, PoolKey key) {
  auto c = std::make_shared<Connection>();
  c->key = std::move(key);
  tcp::socket socket = co_await connect_tcp(target.host, target.port);
  c->tracked.emplace(*sockets_, socket.native_handle());
  if (!c->tracked->live()) throw std::runtime_error("The proxy has stopped");
  if (target.scheme == "http") {
    c->plain.emplace(std::move(socket));
    co_return c;
  }
  c->tls.emplace(std::move(socket), tls_.get());
  co_await client_handshake(*c->tls, target.host);
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(c->tls->native_handle(), &protocol, &length);
  c->h2 = std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2";
  if (c->h2) tls::keep_record_buffers(c->tls->native_handle());
  co_return c;
}

asio::awaitable<void> client_handshake(ServerTls& tls, const std::string& host) {
  SSL* ssl = tls.native_handle();
  boost::system::error_code not_address;
  asio::ip::make_address(host, not_address);
  if (not_address) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  auto hec_result = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto& hec = std::get<0>(hec_result);
  if (hec == asio::error::operation_aborted) throw boost::system::system_error(hec);
  if (hec) {
    std::string text = hec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    throw std::runtime_error(text);
  }
}

namespace {

// Owns the connection for as long as its HTTP/2 session runs, and the socket set its socket is
// tracked in until the connection is gone: a pooled HTTP/2 connection can outlive the proxy's state.
asio::awaitable<void> run_h2(std::shared_ptr<SocketSet> sockets, std::shared_ptr<Upstream::Connection> c,
                             std::shared_ptr<h2::ClientSession> session) {
  co_await h2::drive(*c->tls, session);
  c.reset();
  session.reset();
  sockets.reset();
}

}  // namespace

struct Upstream::Opening {
  explicit Opening(const asio::any_io_executor& ex) : done(ex, 1) {}
  h2::Signal done;  // sent once the connection is open (or failed); each waiter passes it on
};

// Marks a TLS connection to an origin as being opened on its thread for as long as the open runs;
// ending, it lets that thread's waiting requests look in the pool again.
class Upstream::OpeningGuard {
 public:
  OpeningGuard(Upstream& pool, const PoolKey& key, const asio::any_io_executor& here) : pool_(pool), key_(key) {
    std::lock_guard lock(pool_.mutex_);
    if (pool_.opening_.contains(key_) || pool_.http1_.contains(key_)) return;
    opening_ = std::make_shared<Opening>(here);
    pool_.opening_.emplace(key_, opening_);
  }
  OpeningGuard(const OpeningGuard&) = delete;
  OpeningGuard& operator=(const OpeningGuard&) = delete;
  ~OpeningGuard() {
    if (!opening_) return;
    {
      std::lock_guard lock(pool_.mutex_);
      pool_.opening_.erase(key_);
    }
    h2::notify(opening_->done);
  }

  // The server chose HTTP/1.1: later requests to it on this thread open their own connections
  // at once instead of waiting for one another.
  void http1() {
    std::lock_guard lock(pool_.mutex_);
    // Bounded, as a long session meets many origins; forgetting only costs a wait once more.
    if (pool_.http1_.size() >= 4096) pool_.http1_.clear();
    pool_.http1_.insert(key_);
  }

 private:
  Upstream& pool_;
  PoolKey key_;
  std::shared_ptr<Opening> opening_;
};

asio::awaitable<std::shared_ptr<h2::ClientSession>> Upstream::wait_h2(const PoolKey& key) {
  if (auto session = take_h2(key)) co_return session;
  std::shared_ptr<Opening> opening;
  {
    std::lock_guard lock(mutex_);
    if (auto it = opening_.find(key); it != opening_.end()) opening = it->second;
  }
  if (!opening) co_return nullptr;
  auto [ec] = co_await opening->done.async_receive(asio::as_tuple(asio::use_awaitable));
  // A waiter cancelled before the open ended took no signal and passes none on: one passed on
  // early would send the next waiter to open a connection of its own.
  if (ec) co_return nullptr;
  h2::notify(opening->done);
  co_return take_h2(key);
}

std::shared_ptr<h2::ClientSession> Upstream::take_h2(const PoolKey& key) {
  std::lock_guard lock(mutex_);
  auto it = h2_.find(key);
  if (it == h2_.end()) return nullptr;
  std::shared_ptr<h2::ClientSession> session = it->second;
  {
    std::lock_guard session_lock(session->mutex);
    const bool stale = session->active == 0 && std::chrono::steady_clock::now() - session->idle_since >= pool_idle;
    if (session->usable() && !stale) return session;
    session->pooled = false;
    if (stale && !session->dead) nghttp2_session_terminate_session(session->raw, NGHTTP2_NO_ERROR);
  }
  h2::notify(session->writable);
  h2_.erase(it);
  return nullptr;
}

std::shared_ptr<h2::ClientSession> Upstream::start_h2(std::shared_ptr<Connection> c, const asio::any_io_executor& here) {
  auto session = std::make_shared<h2::ClientSession>(strand_beside(here));
  asio::co_spawn(session->executor, run_h2(sockets_, c, session), asio::detached);
  std::shared_ptr<h2::ClientSession> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(h2_[c->key], session);
  }
  if (replaced) {
    // Two requests opened a connection at once: the older one ends with its last stream.
    {
      std::lock_guard lock(replaced->mutex);
      replaced->pooled = false;
      if (replaced->active == 0 && !replaced->dead) nghttp2_session_terminate_session(replaced->raw, NGHTTP2_NO_ERROR);
    }
    h2::notify(replaced->writable);
  }
  return session;
}

asio::awaitable<UpstreamResponse> Upstream::send(const Target& target, std::string method, HeaderMap headers,
                                                 body::Boxed body) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const PoolKey key{context_of(here), pool_key(target)};
  std::string head = method + " " + target.path + " HTTP/1.1\r\n";
  if (!headers.contains("host")) head += "host: " + target.authority() + "\r\n";
  http1::Framing framing = http1::Framing::raw;
  const auto exact = body ? body->size_hint().exact() : std::optional<std::uint64_t>(0);
  if (!headers.contains("content-length")) {
    const bool expects_body = method == "POST" || method == "PUT" || method == "PATCH";
    if (exact && (*exact > 0 || expects_body)) {
      headers.append("content-length", std::to_string(*exact));
    } else if (exact) {
      framing = http1::Framing::none;
    } else {
      headers.append("transfer-encoding", "chunked");
      framing = http1::Framing::chunked;
    }
  }
  http1::append_headers(head, headers);
  head += "\r\n";
  const bool resendable = exact && *exact == 0 && idempotent(method);

  for (int attempt = 0;; ++attempt) {
    // Only a TLS server can have chosen HTTP/2.
    if (attempt == 0 && target.scheme != "http") {
      if (auto session = co_await wait_h2(key)) {
        try {
          co_return checked(co_await h2::request(session, target, method, headers, body));
        } catch (const h2::Unsent&) {
          // Goes on a fresh connection below.
        }
      }
    }
    std::shared_ptr<Connection> c = attempt == 0 ? take(key) : nullptr;
    std::shared_ptr<h2::ClientSession> session;
    if (!c) {
      // A burst of requests to a new origin would otherwise each open a connection, keeping only
      // the last as the thread's HTTP/2 one; its server placed it wherever the burst ended.
      std::optional<OpeningGuard> opening;
      if (target.scheme != "http") opening.emplace(*this, key, here);
      c = co_await open(target, key);
      if (c->h2) {
        session = start_h2(c, here);
      } else if (opening) {
        opening->http1();
      }
    }
    if (c->h2) {
      try {
        co_return checked(co_await h2::request(session, target, method, headers, body));
      } catch (const h2::Unsent& e) {
        throw std::runtime_error(e.what());
      }
    }
    boost::system::error_code failed;
    bool heard = false;  // an interim answer came
    try {
      co_await c->with([&](auto& stream) { return http1::write_message(stream, head, body.get(), framing); });
    } catch (const boost::system::system_error& e) {
      failed = e.code();
    }
    std::optional<UpstreamResponse> response;
    if (!failed) {
      for (;;) {
        c->parser.emplace();
        if (method == "HEAD") c->parser->skip(true);
        auto ec_result = co_await c->with([&](auto& stream) {
          return http1::read_head(stream, c->buffer, *c->parser, response_read);
        });
        auto& ec = ec_result;
        if (ec == http1::http::error::header_limit) throw std::runtime_error("The response head is too large");
        if (ec) {
          failed = ec;
          break;
        }
        heard = true;
        const unsigned code = c->parser->status();
        check_status(code);
        // This client asks for no upgrade (those go their own way): a switch would leave the
        // connection speaking something else, and a 101 is no final answer to a plain request.
        if (code == 101) throw std::runtime_error("The server switched protocols, which the request did not ask for");
        if (code < 200) {
          // An interim answer: its head is all there is; the real one follows.
          continue;
        }
        UpstreamResponse r;
        r.status = static_cast<std::uint16_t>(code);
        r.reason = c->parser->reason();
        r.headers = c->parser->take_headers();
        const bool keep = c->parser->keep_alive();
        std::weak_ptr<Upstream> pool = weak_from_this();
        auto on_end = [pool, c, keep]() mutable {
          // A server that sent more than its answer (a second answer, a body to a HEAD, a 204 or
          // a 304) is out of step with us: that connection is never used again.
          if (!keep || c->holds_more()) return;
          if (auto p = pool.lock()) p->give_back(std::move(c));
        };
        r.body = c->with([&](auto& stream) -> body::Boxed {
          using Stream = std::remove_reference_t<decltype(stream)>;
          return std::make_unique<http1::ParserBody<Stream, false>>(stream, c->buffer, *c->parser, std::move(on_end),
                                                                    c);
        });
        response = std::move(r);
        break;
      }
    }
    if (response) co_return std::move(*response);
    // A pooled connection the server closed as the request went out: try once more on a fresh
    // one when nothing of its answer came, the request may be repeated and no body was used up.
    const bool answered = heard || (c->parser && c->parser->got_some());
    if (c->reused && attempt == 0 && resendable && !answered) continue;
    if (failed == asio::error::operation_aborted) throw boost::system::system_error(failed);
    throw std::runtime_error(failed.message());
  }
}

}  // namespace tovran::proxy::server
