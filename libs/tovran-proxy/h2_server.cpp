#include "tovran-proxy/h2_server.hpp"

#include <charconv>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tovran-proxy/http1.hpp"
#include "tovran-proxy/prefixed.hpp"

namespace tovran::proxy::server::h2 {
namespace {

using tcp = asio::ip::tcp;

ServerSession& server_of(void* user) { return static_cast<ServerSession&>(*static_cast<Session*>(user)); }

bool is_request(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

int on_begin_headers(nghttp2_session* raw, const nghttp2_frame* frame, void* user) {
  ServerSession& session = server_of(user);
  if (!is_request(frame)) return 0;
  // Streams reset by the client still count until their task has unwound, so resets cannot pile
  // up tasks beyond the announced limit.
  if (session.live >= max_streams) {
    nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto stream = std::make_shared<Stream>(session.executor);
  stream->id = frame->hd.stream_id;
  session.streams[stream->id] = std::move(stream);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes, std::size_t name_size,
              const std::uint8_t* value_bytes, std::size_t value_size, std::uint8_t, void* user) {
  ServerSession& session = server_of(user);
  auto stream = session.find(frame->hd.stream_id);
  if (!stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
  stream->head_bytes += name_size + value_size + 32;
  if (stream->head_bytes > header_list) stream->head_too_large = true;
  if (stream->head_too_large) return 0;
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_size);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_size);
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    if (!stream->in_trailers) stream->in_trailers.emplace();
    stream->in_trailers->emplace_back(name, value);
    return 0;
  }
  if (name == ":method") {
    stream->method = value;
  } else if (name == ":scheme") {
    stream->scheme = value;
  } else if (name == ":authority") {
    stream->authority = value;
  } else if (name == ":path") {
    stream->path = value;
  } else if (auto parsed = HeaderMap::parse_name(name); parsed && HeaderMap::valid_value(value)) {
    stream->headers.append(*parsed, value);
  }
  return 0;
}

int on_frame(nghttp2_session* raw, const nghttp2_frame* frame, void* user) {
  ServerSession& session = server_of(user);
  auto stream = session.find(frame->hd.stream_id);
  if (!stream) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_DATA) {
    if (end) {
      stream->in_ended = true;
      notify(stream->in_signal);
    }
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (!is_request(frame)) {
    // Trailers: they end the body.
    if (stream->head_too_large) {
      nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    stream->in_ended = true;
    notify(stream->in_signal);
    return 0;
  }
  stream->in_ended = end;
  if (stream->head_too_large) {
    // What a client that sent too much can act on, and nothing of it is read.
    stream->in_dropped = true;
    const std::vector<std::pair<std::string, std::string>> head{{":status", "431"}};
    auto nva = name_values(head);
    nghttp2_submit_response(raw, stream->id, nva.data(), nva.size(), nullptr);
    if (!end) nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
  }
  stream->head_ready = true;
  ++session.live;
  if (session.on_request) session.on_request(stream);
  return 0;
}

asio::awaitable<void> drain(body::Body& body) {
  for (;;) {
    body::Frame frame = co_await body.next();
    if (std::holds_alternative<body::End>(frame)) break;
  }
}

// `flow` learns the answer's flow once there is an answer.
asio::awaitable<void> respond(std::shared_ptr<ServerSession> session, StreamRef stream, Request request,
                              std::shared_ptr<Shared> shared, PeerRef peer, OriginRef origin, std::uint32_t& flow) {
  const bool head_request = request.method == "HEAD";
  Response response = co_await handle(std::move(request), shared, peer, origin);
  flow = response.flow;
  if (response.status < 200) throw ExchangeError("an interim answer cannot end an HTTP/2 stream");
  if (!response.body) response.body = body::full("");
  const bool bodied = !head_request && response.status != 204 && response.status != 304;

  std::vector<std::pair<std::string, std::string>> head{{":status", std::to_string(response.status)}};
  for (const auto& entry : response.headers.entries()) {
    for (const auto& value : entry.values) {
      if (!connection_specific(entry.name, value)) head.emplace_back(entry.name, value);
    }
  }
  if (!response.headers.contains("date")) head.emplace_back("date", http1::http_date());
  if (bodied && !response.headers.contains("content-length")) {
    if (auto exact = response.body->size_hint().exact()) head.emplace_back("content-length", std::to_string(*exact));
  }
  auto nva = name_values(head);
  if (!bodied) {
    // Read to its end first so its flow completes: the stream may close as soon as the head is out.
    co_await drain(*response.body);
    {
      std::lock_guard lock(session->mutex);
      if (stream->closed || session->dead) co_return;
      nghttp2_submit_response(session->raw, stream->id, nva.data(), nva.size(), nullptr);
    }
    notify(session->writable);
    co_return;
  }
  {
    std::lock_guard lock(session->mutex);
    if (stream->closed || session->dead) co_return;
    nghttp2_data_provider provider = session->data_provider(*stream);
    nghttp2_submit_response(session->raw, stream->id, nva.data(), nva.size(), &provider);
  }
  notify(session->writable);
  co_await send_body(session, stream, *response.body);
}

// Runs with the stream's `cancel` as its cancellation slot: a stream the client resets, or a
// connection that ends, cancels its exchange as HTTP/1.1 drops one when the client goes away.
asio::awaitable<void> answer(std::shared_ptr<ServerSession> session, StreamRef stream, std::shared_ptr<Shared> shared,
                             PeerRef peer, OriginRef origin) {
  Request request;
  bool reset = false;
  {
    std::lock_guard lock(session->mutex);
    request.method = stream->method;
    request.uri = stream->path.empty() ? stream->authority : stream->path;
    request.version = 20;
    request.headers = std::move(stream->headers);
    reset = stream->closed;
    stream->serving = !reset;
  }
  request.body = std::make_unique<InboundBody>(session, stream, content_length(request.headers));
  std::uint32_t flow = 0;
  bool failed = false;
  try {
    if (reset) {
      // Reset before its task began: the exchange goes as far as its first wait. (Cancelling this
      // task itself before it ever waited would also fail the completion co_spawn posts at its end.)
      using namespace asio::experimental::awaitable_operators;
      co_await (respond(session, stream, std::move(request), shared, peer, origin, flow) ||
                asio::post(asio::use_awaitable));
    } else {
      co_await respond(session, stream, std::move(request), shared, peer, origin, flow);
    }
  } catch (...) {
    failed = true;
  }
  std::optional<std::string> cut;
  {
    std::lock_guard lock(session->mutex);
    stream->serving = false;
    // The app reset the stream (or the connection went) while the answer was still going out:
    // the flow may have seen the whole body from the server, but the app did not get it.
    const bool all_out = stream->out_ended && stream->out.empty();
    if (flow != 0 && stream->closed && !all_out && (stream->lost || stream->error_code != NGHTTP2_NO_ERROR)) {
      cut = stream->lost ? std::string("The app's connection closed before the answer ended")
                         : std::string("The app reset the stream before the answer ended: ") +
                               nghttp2_http2_strerror(stream->error_code);
    }
    --session->live;
    if (failed && !stream->closed && !session->dead) {
      nghttp2_submit_rst_stream(session->raw, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  notify(session->writable);
  if (cut) shared->store->fail(flow, std::move(*cut));
}

}  // namespace

ServerSession::ServerSession(asio::any_io_executor ex, OnRequest handler)
    : Session(std::move(ex)), on_request(std::move(handler)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  install(callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, guard<on_begin_headers>());
  nghttp2_session_callbacks_set_on_header_callback(callbacks, guard<on_header>());
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, guard<on_frame>());
  nghttp2_option* option = new_options();
  // A client may also reset streams as fast as it opens them.
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  nghttp2_session_server_new2(&raw, callbacks, static_cast<Session*>(this), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list},
  };
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, window);
}

template <class ByteStream>
asio::awaitable<void> serve_h2(ByteStream& stream, std::shared_ptr<Shared> shared, PeerRef peer, OriginRef origin) {
  // The connection's loops and all its streams share one strand, on the connection's thread.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  asio::any_io_executor strand = strand_beside(here);
  auto session = std::make_shared<ServerSession>(strand, nullptr);
  std::weak_ptr<ServerSession> weak = session;
  session->on_request = [weak, strand, shared, peer, origin](const StreamRef& request) {
    // Posted: a spawn from the strand itself would start the task at once, under the session's lock.
    asio::post(strand, [weak, strand, request, shared, peer, origin] {
      if (auto owner = weak.lock()) {
        // The task's cancellation state lives in the stream's `cancel` and is used until the task
        // has wholly ended: its completion handler holds the stream until then.
        asio::co_spawn(strand, answer(owner, request, shared, peer, origin),
                       asio::bind_cancellation_slot(request->cancel.slot(), [request](std::exception_ptr) {}));
      }
    });
  };
  co_await asio::co_spawn(strand, drive(stream, session), asio::use_awaitable);
}

template asio::awaitable<void> serve_h2<ClientTls>(
    ClientTls&, std::shared_ptr<Shared>, PeerRef, OriginRef);

}  // namespace tovran::proxy::server::h2
