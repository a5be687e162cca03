// The HTTP/2 frames a client sends into an intercepted tunnel, fed to a server session wired as the
// proxy's, with requests answered (or reset) as soon as their head is complete.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "tovran-proxy/h2_server.hpp"

using namespace tovran::proxy::server;

namespace {

// Answers every complete request at once, the ways the proxy's streams end: a response with a
// body, one with trailers, a response without a body, or a reset.
void answer(h2::ServerSession& session, const h2::StreamRef& stream) {
  // A request whose head went past the limit is never handed on.
  if (stream->head_too_large) std::abort();
  --session.live;
  const std::vector<std::pair<std::string, std::string>> head{{":status", "200"}};
  auto nva = h2::name_values(head);
  switch (stream->id % 4) {
    case 1: {
      stream->out = "answer";
      stream->out_ended = true;
      nghttp2_data_provider provider = session.data_provider(*stream);
      nghttp2_submit_response(session.raw, stream->id, nva.data(), nva.size(), &provider);
      break;
    }
    case 3: {
      stream->out_trailers = tovran::proxy::HeaderList{{"x-trailer", "1"}};
      stream->out_ended = true;
      stream->in_dropped = true;
      nghttp2_data_provider provider = session.data_provider(*stream);
      nghttp2_submit_response(session.raw, stream->id, nva.data(), nva.size(), &provider);
      break;
    }
    default:
      nghttp2_submit_rst_stream(session.raw, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
  }
}

void check(const h2::ServerSession& session) {
  if (session.streams.size() > h2::max_streams || session.live > h2::max_streams) std::abort();
  for (const auto& [id, stream] : session.streams) {
    // A stream the session still tracks is open on both sides of the bookkeeping.
    if (stream->closed || stream->id != id || id % 2 == 0) std::abort();
    nghttp2_stream* known = nghttp2_session_find_stream(session.raw, id);
    if (!known || nghttp2_stream_get_state(known) == NGHTTP2_STREAM_STATE_CLOSED) std::abort();
    if (stream->head_bytes > h2::header_list && !stream->head_too_large) std::abort();
    // Trailers past the limit may come after a head that was handed on; that stream is reset.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  auto session = std::make_shared<h2::ServerSession>(io.get_executor(), nullptr);
  h2::ServerSession& s = *session;
  s.on_request = [&s](const h2::StreamRef& stream) { answer(s, stream); };
  std::lock_guard lock(s.mutex);
  std::string out;
  s.take_output(out);
  static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (!s.receive(reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size())) std::abort();
  // The first byte cuts the rest into pieces, as reads from a socket would.
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 * 64 : 1;
  for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    const bool go_on = s.receive(data + at, n);
    s.take_output(out);
    check(s);
    if (!go_on || s.finished()) break;
  }
  s.end_all();
  if (!s.streams.empty()) std::abort();
  // The writer may turn once more after the connection ended, with answers still queued.
  s.take_output(out);
  return 0;
}
