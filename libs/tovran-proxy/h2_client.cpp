#include "tovran-proxy/h2_client.hpp"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "tovran-proxy/http1.hpp"

namespace tovran::proxy::server::h2 {
namespace {

ClientSession& client_of(void* user) { return static_cast<ClientSession&>(*static_cast<Session*>(user)); }

int on_client_header(nghttp2_session* raw, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                     std::size_t name_size, const std::uint8_t* value_bytes, std::size_t value_size, std::uint8_t,
                     void* user) {
  ClientSession& session = client_of(user);
  auto stream = session.find(frame->hd.stream_id);
  if (!stream || frame->hd.type != NGHTTP2_HEADERS || stream->head_too_large) return 0;
  stream->head_bytes += name_size + value_size + 32;
  if (stream->head_bytes > http1::head_limit) {
    // As with an HTTP/1.1 head past the limit: the exchange fails.
    stream->head_too_large = true;
    nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    return 0;
  }
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_size);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_size);
  // After an interim answer nghttp2 files the final head under HEADERS, as it does trailers.
  if (stream->head_ready) {
    if (!stream->in_trailers) stream->in_trailers.emplace();
    stream->in_trailers->emplace_back(name, value);
  } else if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    stream->status = status;
  } else if (auto parsed = HeaderMap::parse_name(name); parsed && HeaderMap::valid_value(value)) {
    stream->headers.append(*parsed, value);
  }
  return 0;
}

int on_client_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  ClientSession& session = client_of(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    session.goaway = true;
    return 0;
  }
  auto stream = session.find(frame->hd.stream_id);
  if (!stream || stream->head_too_large) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_ready) {
    if (stream->status >= 100 && stream->status < 200) {
      // An interim answer: the final one follows on the same stream.
      stream->status = 0;
      stream->headers = HeaderMap();
      stream->head_bytes = 0;
      return 0;
    }
    stream->head_ready = true;
    stream->in_length = content_length(stream->headers);
  } else if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  if (end) stream->in_ended = true;
  notify(stream->in_signal);
  return 0;
}

// Resets a stream whose exchange went away before its response was handed on (the app left), so
// the shared connection does not keep receiving for it.
struct Abandoned {
  std::shared_ptr<ClientSession> session;
  StreamRef stream;
  bool armed = true;
  ~Abandoned() {
    if (!armed) return;
    std::lock_guard lock(session->mutex);
    session->abandon(*stream);
  }
};

// Waits for the final response head; the body is read from the stream afterwards.
asio::awaitable<UpstreamResponse> response_head(std::shared_ptr<ClientSession> session, StreamRef stream,
                                                bool resendable) {
  for (;;) {
    UpstreamResponse response;
    bool ready = false;
    {
      std::lock_guard lock(session->mutex);
      if (stream->head_ready) {
        ready = true;
        response.status = static_cast<std::uint16_t>(stream->status);
        response.headers = std::move(stream->headers);
      }
      if (!ready && stream->closed) {
        if (stream->head_too_large) throw std::runtime_error("the response head was too large");
        if (stream->error_code == NGHTTP2_REFUSED_STREAM && resendable) {
          throw Unsent("the server refused the stream");
        }
        if (stream->lost) throw std::runtime_error("the connection closed before the response");
        throw std::runtime_error(std::string("the server reset the stream: ") +
                                 nghttp2_http2_strerror(stream->error_code));
      }
    }
    if (ready) {
      auto length = content_length(response.headers);
      response.body = std::make_unique<InboundBody>(session, stream, length, true);
      co_return response;
    }
    co_await stream->in_signal.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> drain_request(body::Body& body) {
  for (;;) {
    body::Frame frame = co_await body.next();
    if (std::holds_alternative<body::End>(frame)) break;
  }
}

}  // namespace

ClientSession::ClientSession(asio::any_io_executor ex) : Session(std::move(ex)) {
  reset_may_end_body = true;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  install(callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, guard<on_client_header>());
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, guard<on_client_frame>());
  nghttp2_option* option = new_options();
  nghttp2_session_client_new2(&raw, callbacks, static_cast<Session*>(this), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, client_stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, http1::head_limit},
  };
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, client_window);
}

void ClientSession::stream_ended(Stream&) {
  if (active > 0) --active;
  if (active > 0) return;
  idle_since = std::chrono::steady_clock::now();
  if (!pooled && !dead) nghttp2_session_terminate_session(raw, NGHTTP2_NO_ERROR);
}

asio::awaitable<UpstreamResponse> request(std::shared_ptr<ClientSession> session, const Target& target,
                                          const std::string& method, const HeaderMap& headers, body::Boxed& body) {
  const auto exact = body ? body->size_hint().exact() : std::optional<std::uint64_t>(0);
  const bool empty = exact && *exact == 0;
  const bool resendable = empty;

  std::vector<std::pair<std::string, std::string>> head{
      {":method", method},
      {":scheme", std::string(target.scheme)},
      {":authority", std::string(headers.first("host").value_or(target.authority()))},
      {":path", target.path},
  };
  for (const auto& entry : headers.entries()) {
    for (const auto& value : entry.values) {
      if (!connection_specific(entry.name, value)) head.emplace_back(entry.name, value);
    }
  }
  auto nva = name_values(head);
  auto stream = std::make_shared<Stream>(session->executor);
  {
    std::lock_guard lock(session->mutex);
    if (!session->usable()) throw Unsent("the connection is going away");
    nghttp2_data_provider provider = session->data_provider(*stream);
    const std::int32_t id =
        nghttp2_submit_request(session->raw, nullptr, nva.data(), nva.size(), empty ? nullptr : &provider, nullptr);
    if (id < 0) throw Unsent(nghttp2_strerror(id));
    stream->id = id;
    session->streams[id] = stream;
    ++session->active;
  }
  notify(session->writable);
  Abandoned abandoned{session, stream};

  body::Boxed sent = std::move(body);
  if (empty) {
    // Nothing goes on the wire, but the body is still read to its end so its flow completes.
    if (sent) co_await drain_request(*sent);
    UpstreamResponse response = co_await response_head(session, stream, resendable);
    abandoned.armed = false;
    co_return response;
  }
  // The upload and the answer go on together: a server may answer before it has read everything.
  // When one fails the other is stopped, and what the first failed with is what happened: an upload
  // stopped under a server's reset reads as the client leaving, and a wait for the answer stopped
  // under a client that left fails too (`&&` threw "multiple exceptions" for either).
  const auto ex = co_await asio::this_coro::executor;
  auto [order, upload_failed, answer_failed, response] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, send_body(session, stream, *sent), asio::deferred),
          asio::co_spawn(ex, response_head(session, stream, false), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  if (upload_failed && answer_failed) std::rethrow_exception(order[0] == 0 ? upload_failed : answer_failed);
  if (upload_failed) std::rethrow_exception(upload_failed);
  if (answer_failed) std::rethrow_exception(answer_failed);
  abandoned.armed = false;
  co_return std::move(response);
}

}  // namespace tovran::proxy::server::h2
