#pragma once

// HTTP/2 connections over nghttp2, shared by the server side (intercepted tunnels) and the client
// side (the upstream pool). A session does no I/O of its own: `drive` feeds it what the socket
// reads and writes what it queues, so the fuzz target runs the very same session on bytes alone.
//
// One mutex guards a session and all its streams, since streams are served by tasks on any thread
// of the runtime; nghttp2's callbacks run under it. Nothing waits while holding it: waiters sleep
// on a `Signal` and look again.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tovran-proxy/body.hpp"
#include "tovran-proxy/headers.hpp"
#include "tovran-proxy/whole_write.hpp"

namespace tovran::proxy::server::h2 {

namespace asio = boost::asio;

// A wake-up that is never lost: at most one is kept for a waiter that has not come yet. Closing it
// wakes the waiter for good.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline void notify(Signal& signal) { signal.try_send(boost::system::error_code{}); }

// What a stream sends in DATA frames at most ahead of the peer's reading.
inline constexpr std::size_t send_buffer = 400u << 10;

struct Stream {
  explicit Stream(const asio::any_io_executor& ex) : in_signal(ex, 1), out_signal(ex, 1) {}

  std::int32_t id = 0;

  // The head this side receives: a request on the server, a response on the client.
  HeaderMap headers;
  std::string method, scheme, authority, path;
  int status = 0;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_ready = false;

  // DATA received and not yet read by the body; each chunk is given back to flow control as it is
  // read, so a reader that stops holds the peer back instead of filling memory.
  std::deque<std::string> in;
  std::uint64_t in_received = 0;             // DATA bytes kept for the reader so far
  std::optional<std::uint64_t> in_length;    // what the head's content-length announced
  bool in_ended = false;
  std::optional<HeaderList> in_trailers;
  bool in_dropped = false;  // nobody reads: what arrives is given back at once

  // What goes out, filled by `send_body` up to `send_buffer` and taken by nghttp2's data source.
  std::string out;
  std::size_t out_at = 0;  // bytes of `out` already handed to nghttp2
  bool out_ended = false;
  std::optional<HeaderList> out_trailers;
  bool out_deferred = false;

  bool closed = false;
  bool lost = false;             // closed because the connection ended
  std::uint32_t error_code = 0;  // the reset code when the stream ended early

  Signal in_signal, out_signal;
  // The task that serves a server stream is cancelled when the stream closes while `serving`. The
  // signal is used on the session's strand only (stream tasks run there, and the stream closes
  // from there).
  asio::cancellation_signal cancel;
  bool serving = false;
};

class Session {
 public:
  explicit Session(asio::any_io_executor ex) : executor(std::move(ex)), writable(executor, 1) {}
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::mutex mutex;
  asio::any_io_executor executor;
  Signal writable;  // the writer has something to send

  // The rest is used under `mutex`.
  nghttp2_session* raw = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams;
  bool dead = false;
  // The peer answers: a reset without error after a complete answer is the answer's end.
  bool reset_may_end_body = false;

  // Feeds bytes read from the peer; false when the session must end (the GOAWAY is queued).
  bool receive(const std::uint8_t* data, std::size_t size);
  // Puts the bytes to write next in `out`, up to about 64 KiB; empty when there are none. The
  // writer hands in the same buffer each time, so a session's output costs no allocation per turn.
  void take_output(std::string& out);
  // Nothing more to read or write: both sides said goodbye.
  bool finished() const;
  // The connection is gone: every stream ends and its waiters wake. The streams stay with the
  // session, as nghttp2 may still read a queued answer from them when the writer turns once more.
  void end_all();

  std::shared_ptr<Stream> find(std::int32_t id) const;
  // Gives `size` received bytes of stream `id` back to flow control (after `receive` returns).
  void consume(std::int32_t id, std::size_t size);
  // Nobody will read the stream any more: what it holds and what still comes is given back, and
  // a stream still open is reset.
  void abandon(Stream& stream);
  // Marks a stream closed, wakes all its waiters and cancels the task serving it.
  static void close_stream(Stream& stream, std::uint32_t error_code);
  // Queues a stream's response or request body for sending; `stream.out` is filled by `send_body`.
  nghttp2_data_provider data_provider(Stream& stream);
  // After a stream has closed and left `streams`.
  virtual void stream_ended(Stream&) {}

 protected:
  // Callbacks common to both sides; `install` sets them and the side's own on `callbacks`.
  static void install(nghttp2_session_callbacks* callbacks);
  // Options common to both sides (flow control by hand, limits on frames a peer can flood us
  // with); the caller adds its side's own and deletes them.
  static nghttp2_option* new_options();

 private:
  std::vector<std::pair<std::int32_t, std::size_t>> to_consume_;
  // Streams ended with the connection, kept until nghttp2 is gone: its queued DATA points at them.
  std::vector<std::shared_ptr<Stream>> ended_;
};

using SessionRef = std::shared_ptr<Session>;
using StreamRef = std::shared_ptr<Stream>;

// The body a stream receives, read as it arrives. Dropping it gives back what was not read; with
// `abandon_early`, dropping it before its end also resets the stream (a response nobody reads).
class InboundBody final : public body::Body {
 public:
  InboundBody(SessionRef session, StreamRef stream, std::optional<std::uint64_t> length, bool abandon_early = false)
      : session_(std::move(session)), stream_(std::move(stream)), length_(length), abandon_early_(abandon_early) {}
  ~InboundBody() override;

  asio::awaitable<body::Frame> next() override;
  // Once the stream has ended and all it brought was read, also before `next` has said so, and
  // the size is exact once the stream has ended: a GET goes on without a body to send.
  bool ended() const override;
  body::SizeHint size_hint() const override;

 private:
  SessionRef session_;
  StreamRef stream_;
  std::optional<std::uint64_t> length_;
  std::uint64_t read_ = 0;
  bool abandon_early_;
  bool done_ = false;
};

// Sends `body` on the stream as the peer's window allows; ends at the body's end or when the
// stream closes. A broken body resets the stream and throws.
asio::awaitable<void> send_body(SessionRef session, StreamRef stream, body::Body& body);

// The header pairs nghttp2 sends, pointing into `headers` and `pseudo`.
std::vector<nghttp2_nv> name_values(const std::vector<std::pair<std::string, std::string>>& pairs);

// Headers an HTTP/2 message must not carry: those of the connection, and "te" but for "trailers".
bool connection_specific(std::string_view name, std::string_view value);

template <class ByteStream>
asio::awaitable<void> read_loop(ByteStream& stream, SessionRef session) {
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto read = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    bool go_on = !std::get<0>(read);
    if (go_on) {
      std::lock_guard lock(session->mutex);
      go_on = session->receive(buffer.data(), std::get<1>(read)) && !session->finished();
    }
    notify(session->writable);
    if (!go_on) break;
  }
  std::lock_guard lock(session->mutex);
  session->end_all();
}

template <class ByteStream>
asio::awaitable<void> write_loop(ByteStream& stream, SessionRef session) {
  std::string out;
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(session->mutex);
      session->take_output(out);
      done = out.empty() && (session->dead || session->finished());
    }
    if (!out.empty()) {
      const auto bytes = asio::buffer(out);
      auto written = co_await asio::async_write(stream, bytes, all_at_once(bytes), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(written)) break;
      continue;
    }
    if (done) break;
    auto woken = co_await session->writable.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(woken)) break;
  }
  // Wakes the reader, which ends the session's streams.
  ::shutdown(stream.lowest_layer().native_handle(), SHUT_RDWR);
}

// Copies bytes between the stream and the session until the connection ends. Both loops run on
// the caller's executor, which must be a strand: a TLS stream takes one read and one write at a
// time, from one thread.
template <class ByteStream>
asio::awaitable<void> drive(ByteStream& stream, SessionRef session) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (read_loop(stream, session) && write_loop(stream, session));
  } catch (...) {
    // The connection is over however its loops failed: its streams end, or their tasks would
    // wait on them for ever.
    ::shutdown(stream.lowest_layer().native_handle(), SHUT_RDWR);
    std::lock_guard lock(session->mutex);
    session->end_all();
  }
}

// nghttp2 calls back through C, which nothing may be thrown through: `guard<callback>()` is the
// callback as nghttp2 takes it, failing the session instead when it throws (out of memory, in
// practice).
template <auto Callback, class R, class... A>
R guarded_call(A... args) noexcept {
  try {
    return Callback(args...);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}
template <auto Callback, class R, class... A>
constexpr auto guard_of(R (*)(A...)) {
  return &guarded_call<Callback, R, A...>;
}
template <auto Callback>
constexpr auto guard() {
  return guard_of<Callback>(Callback);
}

}  // namespace tovran::proxy::server::h2

