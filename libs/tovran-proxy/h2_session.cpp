#include "tovran-proxy/h2_session.hpp"

#include <algorithm>
#include <cstring>

namespace tovran::proxy::server::h2 {
namespace {

Session& session_of(void* user) { return *static_cast<Session*>(user); }

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                  void* user) {
  Session& session = session_of(user);
  auto stream = session.find(id);
  if (!stream || stream->in_dropped || stream->closed) {
    session.consume(id, size);
    return 0;
  }
  stream->in.emplace_back(reinterpret_cast<const char*>(data), size);
  stream->in_received += size;
  notify(stream->in_signal);
  return 0;
}

int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
  Session& session = session_of(user);
  auto it = session.streams.find(id);
  if (it == session.streams.end()) return 0;
  StreamRef stream = std::move(it->second);
  session.streams.erase(it);
  // A server may end a complete answer with RST_STREAM(NO_ERROR) rather than END_STREAM (RFC 9113
  // 8.1), and does when the frame that would carry END_STREAM is held back by our flow-control
  // window while the reader is behind: node's server then resets the moment it has handed over
  // the last byte. That answer is whole, unless it is shorter than its content-length said.
  if (error_code == NGHTTP2_NO_ERROR && session.reset_may_end_body && stream->head_ready && !stream->in_ended &&
      (!stream->in_length || *stream->in_length == stream->in_received)) {
    stream->in_ended = true;
  }
  Session::close_stream(*stream, error_code);
  session.stream_ended(*stream);
  return 0;
}

ssize_t read_out(nghttp2_session* raw, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
  Stream& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream.out.size() - stream.out_at);
  std::memcpy(buffer, stream.out.data() + stream.out_at, n);
  stream.out_at += n;
  if (stream.out_at == stream.out.size()) {
    stream.out.clear();
    stream.out_at = 0;
  } else if (stream.out_at > stream.out.size() / 2) {
    stream.out.erase(0, stream.out_at);
    stream.out_at = 0;
  }
  if (n > 0) notify(stream.out_signal);
  if (stream.out.empty()) {
    if (stream.out_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (stream.out_trailers) {
        auto nva = name_values(*stream.out_trailers);
        if (nghttp2_submit_trailer(raw, id, nva.data(), nva.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    } else if (n == 0) {
      stream.out_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

Session::~Session() {
  // Before the streams its data sources point at.
  if (raw) nghttp2_session_del(raw);
}

void Session::install(nghttp2_session_callbacks* callbacks) {
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, guard<on_data_chunk>());
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, guard<on_close>());
}

nghttp2_option* Session::new_options() {
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Floods a peer could aim at the proxy: queued SETTINGS and PING answers, SETTINGS entries and
  // CONTINUATION frames per head.
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_continuations(option, 8);
  return option;
}

bool Session::receive(const std::uint8_t* data, std::size_t size) {
  if (dead) return false;
  const ssize_t rv = nghttp2_session_mem_recv(raw, data, size);
  for (const auto& [id, n] : to_consume_) {
    nghttp2_session_consume(raw, id, n);
  }
  to_consume_.clear();
  return rv >= 0;
}

void Session::take_output(std::string& out) {
  out.clear();
  while (out.size() < (64u << 10)) {
    const std::uint8_t* bytes = nullptr;
    const ssize_t n = nghttp2_session_mem_send(raw, &bytes);
    if (n < 0) dead = true;
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  }
}

bool Session::finished() const { return !nghttp2_session_want_read(raw) && !nghttp2_session_want_write(raw); }

void Session::end_all() {
  dead = true;
  auto all = std::move(streams);
  streams.clear();
  for (auto& [id, stream] : all) {
    stream->lost = true;
    close_stream(*stream, NGHTTP2_CANCEL);
    stream_ended(*stream);
    ended_.push_back(std::move(stream));
  }
  notify(writable);
}

std::shared_ptr<Stream> Session::find(std::int32_t id) const {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void Session::consume(std::int32_t id, std::size_t size) {
  if (size == 0) return;
  to_consume_.emplace_back(id, size);
}

void Session::close_stream(Stream& stream, std::uint32_t error_code) {
  if (stream.closed) return;
  stream.closed = true;
  stream.error_code = error_code;
  stream.in_signal.close();
  stream.out_signal.close();
  // What is cancelled only posts its completion, so nothing runs here under the session's lock.
  if (stream.serving) {
    stream.serving = false;
    stream.cancel.emit(asio::cancellation_type::all);
  }
}

nghttp2_data_provider Session::data_provider(Stream& stream) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = guard<read_out>();
  return provider;
}

std::vector<nghttp2_nv> name_values(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

bool connection_specific(std::string_view name, std::string_view value) {
  if (name == "te") return value != "trailers";
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "host";
}

void Session::abandon(Stream& stream) {
  stream.in_dropped = true;
  std::size_t unread = 0;
  for (const auto& chunk : stream.in) unread += chunk.size();
  stream.in.clear();
  if (dead) return;
  if (unread > 0) nghttp2_session_consume(raw, stream.id, unread);
  if (!stream.closed) nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
  notify(writable);
}

InboundBody::~InboundBody() {
  std::lock_guard lock(session_->mutex);
  if (abandon_early_ && !stream_->in_ended) {
    session_->abandon(*stream_);
    return;
  }
  stream_->in_dropped = true;
  std::size_t unread = 0;
  for (const auto& chunk : stream_->in) unread += chunk.size();
  stream_->in.clear();
  if (unread > 0 && !session_->dead) {
    nghttp2_session_consume(session_->raw, stream_->id, unread);
    notify(session_->writable);
  }
}

asio::awaitable<body::Frame> InboundBody::next() {
  for (;;) {
    {
      std::lock_guard lock(session_->mutex);
      Stream& s = *stream_;
      if (!s.in.empty()) {
        std::string chunk = std::move(s.in.front());
        s.in.pop_front();
        if (!session_->dead) {
          nghttp2_session_consume(session_->raw, s.id, chunk.size());
          notify(session_->writable);
        }
        read_ += chunk.size();
        co_return body::Data{std::move(chunk)};
      }
      if (s.in_ended) {
        // The trailers go once, then the end: handed on and still there, they came again and
        // again, and a writer waiting for the end never got it.
        if (s.in_trailers) {
          HeaderList trailers = std::move(*s.in_trailers);
          s.in_trailers.reset();
          co_return body::Trailers{std::move(trailers)};
        }
        done_ = true;
        co_return body::End{};
      }
      if (s.closed) {
        throw body::BodyError(s.lost ? "the connection closed before the body ended"
                                     : std::string("the stream was reset: ") + nghttp2_http2_strerror(s.error_code));
      }
    }
    co_await stream_->in_signal.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

bool InboundBody::ended() const {
  if (done_) return true;
  std::lock_guard lock(session_->mutex);
  return stream_->in_ended && stream_->in.empty() && !stream_->in_trailers;
}

body::SizeHint InboundBody::size_hint() const {
  if (done_) return {0, 0};
  std::uint64_t buffered = 0;
  bool whole = false;
  bool trailed = false;
  {
    std::lock_guard lock(session_->mutex);
    for (const auto& chunk : stream_->in) buffered += chunk.size();
    whole = stream_->in_ended;
    trailed = stream_->in_trailers.has_value();
  }
  // A body with trailers is not given a length: sent on as HTTP/1.1 with one, it could not carry them.
  if (whole && !trailed) return {buffered, buffered};
  if (trailed) return {buffered, std::nullopt};
  if (length_) {
    const std::uint64_t left = *length_ > read_ ? *length_ - read_ : 0;
    return {left, left};
  }
  return {buffered, std::nullopt};
}

asio::awaitable<void> send_body(SessionRef session, StreamRef stream, body::Body& body) {
  for (;;) {
    {
      std::unique_lock lock(session->mutex);
      if (stream->closed) co_return;
      if (stream->out.size() - stream->out_at >= send_buffer) {
        lock.unlock();
        co_await stream->out_signal.async_receive(asio::as_tuple(asio::use_awaitable));
        continue;
      }
    }
    body::Frame frame;
    bool last = false;
    try {
      frame = co_await body.next();
      // Asked with no lock held: the body may be another session's stream.
      last = body.ended();
    } catch (...) {
      {
        std::lock_guard lock(session->mutex);
        if (!stream->closed && !session->dead) nghttp2_submit_rst_stream(session->raw, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      }
      notify(session->writable);
      throw;
    }
    bool end = false;
    {
      std::lock_guard lock(session->mutex);
      if (stream->closed) co_return;
      if (auto* data = std::get_if<body::Data>(&frame)) {
        stream->out += data->bytes;
        // The last data carries the end of the stream instead of a frame of its own after it.
        if (last) {
          stream->out_ended = true;
          end = true;
        }
      } else {
        if (auto* trailers = std::get_if<body::Trailers>(&frame)) {
          HeaderList kept;
          for (auto& [name, value] : trailers->headers) {
            if (!connection_specific(name, value)) kept.emplace_back(std::move(name), std::move(value));
          }
          if (!kept.empty()) stream->out_trailers = std::move(kept);
        }
        stream->out_ended = true;
        end = true;
      }
      if (stream->out_deferred && !session->dead) {
        stream->out_deferred = false;
        nghttp2_session_resume_data(session->raw, stream->id);
      }
    }
    notify(session->writable);
    if (end) co_return;
  }
}

}  // namespace tovran::proxy::server::h2
