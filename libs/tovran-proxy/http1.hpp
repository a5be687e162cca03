#pragma once

// HTTP/1.1 on any byte stream: heads parsed by Beast into the proxy's header map, bodies streamed
// frame by frame in either direction.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "tovran-proxy/body.hpp"
#include "tovran-proxy/headers.hpp"
#include "tovran-proxy/whole_write.hpp"

namespace tovran::proxy::server::http1 {
enum class Fault;
}
template <>
struct boost::system::is_error_code_enum<tovran::proxy::server::http1::Fault> : std::true_type {};

namespace tovran::proxy::server::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Heads up to this size are read, and trailers up to it too; bodies have no limit.
inline constexpr std::uint32_t head_limit = 417792;
// A longer field name or value fails its head as a head past `head_limit` does.
inline constexpr std::size_t field_limit = 65533;
// A chunk's size line: its digits (leading zeros too) and extensions, without its line end.
// Extensions carry a name or two when they are used at all; the line is held whole until its end
// arrives, so this bounds what one chunk may hold. The whole line counts however its bytes come.
inline constexpr std::size_t chunk_line_limit = 4096;

// Framing faults found here rather than by Beast's parser.
enum class Fault {
  // A request whose transfer coding does not end in chunked: its length is unknowable, and
  // reading it as bodiless would pass its body on as a request of its own.
  unframed_request = 1,
  // A response with both a transfer coding that is not chunked and a length.
  conflicting_framing,
  chunk_line_too_long,
  trailers_too_large,
};
boost::system::error_code make_error_code(Fault fault);

// One message as Beast's parser reads it: the start line and the fields go straight into our own
// records, and body bytes into the buffer the reader hands in (`body_into`). Beast's own message
// container throws on a field name or value of 64 KiB; thrown from inside a read's completion,
// that would end the runtime thread and the host with it, so no input makes anything here throw.
template <bool IsRequest>
class Parser final : public http::basic_parser<IsRequest> {
 public:
  Parser() {
    this->header_limit(head_limit);
    this->body_limit(boost::none);
  }

  // The request line (requests only).
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The status line (responses only); the reason exactly as sent.
  unsigned status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }
  const HeaderMap& headers() const { return headers_; }
  HeaderMap take_headers() { return std::move(headers_); }
  // The trailer fields of a chunked body, once it has ended; taken once.
  HeaderList take_trailers() { return std::exchange(trailers_, {}); }

  // Parses `bytes` as `put` does. A chunk line is measured whole only among bytes handed in here:
  // the parser reports its extensions alone, and the size's digits (leading zeros and all) lie
  // before them.
  std::size_t feed(asio::const_buffer bytes, boost::system::error_code& ec) {
    fed_ = static_cast<const char*>(bytes.data());
    const std::size_t used = this->put(bytes, ec);
    fed_ = nullptr;
    return used;
  }

  // Where the next body bytes go, at most `size` of them; `room()` is what is left there after a
  // read. Bytes that do not fit stay in the read buffer for the next call.
  void body_into(char* data, std::size_t size) {
    body_data_ = data;
    body_room_ = size;
  }
  std::size_t room() const { return body_room_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = beast::string_view;

  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    status_ = static_cast<unsigned>(code);
    reason_.assign(reason.data(), reason.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    if (name.size() > field_limit || value.size() > field_limit) {
      ec = http::error::header_limit;
      return;
    }
    if (this->is_header_done()) {
      // Trailers count against the same limit as a head, and pass on with the body's end.
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > head_limit) {
        ec = Fault::trailers_too_large;
        return;
      }
      if (auto parsed = HeaderMap::parse_name(std::string_view(name.data(), name.size()))) {
        trailers_.emplace_back(std::move(*parsed), std::string(value.data(), value.size()));
      }
      return;
    }
    if (auto parsed = HeaderMap::parse_name(std::string_view(name.data(), name.size()))) {
      headers_.append(*parsed, std::string_view(value.data(), value.size()));
    }
  }
  void on_header_impl(error_code& ec) override {
    if (headers_.contains("transfer-encoding") && !this->chunked()) {
      if constexpr (IsRequest) {
        ec = Fault::unframed_request;
        return;
      } else if (this->content_length() && !this->is_done()) {
        ec = Fault::conflicting_framing;
        return;
      }
    }
    // Beast takes a list of equal lengths ("5, 5") or the same length twice as one; the other
    // side may not, so it gets the one length.
    if (auto length = this->content_length()) {
      const auto* sent = headers_.values("content-length");
      const std::string text = std::to_string(*length);
      if (sent && (sent->size() != 1 || sent->front() != text)) headers_.set("content-length", text);
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return put_body(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    // The line starts at the first of the digits before the extensions: behind the end of the
    // chunk before it, or where the bytes handed in start.
    const char* first = extensions.data();
    while (fed_ != nullptr && first > fed_ && is_hex_digit(first[-1])) --first;
    if (static_cast<std::size_t>(extensions.data() + extensions.size() - first) > chunk_line_limit) {
      ec = Fault::chunk_line_too_long;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return put_body(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Takes what fits; "need buffer" tells the parser to keep the rest for later.
  std::size_t put_body(string_view body, error_code& ec) {
    const std::size_t n = body_data_ ? std::min(body_room_, body.size()) : 0;
    if (n > 0) {
      // Read straight into the chunk (see `ParserBody`): the bytes are where they belong.
      if (body.data() != body_data_) std::memcpy(body_data_, body.data(), n);
      body_data_ += n;
      body_room_ -= n;
    }
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  std::string method_;
  std::string target_;
  unsigned status_ = 0;
  std::string reason_;
  unsigned version_ = 11;
  static bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
  }

  HeaderMap headers_;
  HeaderList trailers_;
  std::size_t trailer_bytes_ = 0;
  const char* fed_ = nullptr;  // the bytes `feed` is parsing
  char* body_data_ = nullptr;
  std::size_t body_room_ = 0;
};

// The body behind a parsed head, read from the stream as it is asked for. `on_end` runs once when
// the last byte has been read; `keep` holds whatever owns the stream, buffer and parser.
template <class Stream, bool IsRequest>
class ParserBody final : public body::Body {
 public:
  ParserBody(Stream& stream, beast::flat_buffer& buffer, Parser<IsRequest>& parser,
             std::function<void()> on_end = {}, std::shared_ptr<void> keep = {})
      : stream_(stream), buffer_(buffer), parser_(parser), on_end_(std::move(on_end)), keep_(std::move(keep)) {
    if (parser_.is_done()) finished();
  }

  // Hands on what one read brought, so a stream of events reaches the other side as it comes
  // instead of once 64 KiB have gathered.
  asio::awaitable<body::Frame> next() override {
    while (!done_) {
      // Sized to what can come: what is left of a body of known length, else what is buffered
      // already (the parser hands on nothing past it without a read), else one read's worth. A fresh
      // 64 KiB for every small answer costs more than the rest of its forwarding. The chunk is not
      // cleared first, as the parser writes what it keeps.
      std::size_t size = piece;
      if (auto left = parser_.content_length_remaining()) {
        size = std::clamp<std::size_t>(*left, 1, known_piece);
      } else if (buffer_.size() > 0) {
        size = std::clamp<std::size_t>(buffer_.size(), 4096, piece);
      }
      std::string chunk;
      chunk.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
      parser_.body_into(chunk.data(), chunk.size());
      // Bytes the last read brought along (mostly the whole of a small body, behind its head) are
      // parsed here: a read op would hand them over through a post, a turn of the runtime.
      boost::system::error_code ec;
      if (buffer_.size() > 0) {
        buffer_.consume(parser_.feed(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
      }
      if (!ec && parser_.room() == size && !parser_.is_done()) {
        if (buffer_.size() == 0 && parser_.content_length_remaining()) {
          ec = co_await read_in_place(chunk);
        } else {
          ec = co_await read_some(size);
        }
      }
      const std::size_t left = parser_.room();
      parser_.body_into(nullptr, 0);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if constexpr (IsRequest) {
          // The app's connection that ends, fails or is given up on (the client watch saw it go)
          // before its body did is the app leaving: one event, whichever side noticed it first and
          // however much was uploaded. A body whose framing breaks is the app's doing, answered by
          // the exchange rather than blamed on the server.
          if (lost_) throw body::ClientGone();
          throw body::AppBodyError("The app's request body could not be read: " + ec.message());
        }
        throw body::BodyError(ec.message());
      }
      chunk.resize(chunk.size() - left);
      if (parser_.is_done()) finished();
      if (!chunk.empty()) co_return body::Data{std::move(chunk)};
    }
    if (!trailers_.empty()) co_return body::Trailers{std::exchange(trailers_, {})};
    co_return body::End{};
  }
  // Not before its trailers are handed on.
  bool ended() const override { return done_ && trailers_.empty(); }
  body::SizeHint size_hint() const override {
    if (done_) return {0, 0};
    if (auto n = parser_.content_length()) return {*n, *n};
    return {};
  }

 private:
  void finished() {
    done_ = true;
    // Taken first: the end may hand the parser on to the connection's next message.
    trailers_ = parser_.take_trailers();
    if (on_end_) std::exchange(on_end_, {})();
  }

  // Parses what is buffered, reading more (room for `want` bytes at least, a piece at most)
  // whenever the parser cannot go on without it, until it has taken something or failed.
  asio::awaitable<boost::system::error_code> read_some(std::size_t want) {
    for (;;) {
      boost::system::error_code ec;
      if (buffer_.size() > 0) {
        buffer_.consume(parser_.feed(buffer_.data(), ec));
        if (ec != http::error::need_more) co_return ec;
        if (auto held = held_back()) co_return held;
      }
      const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), std::min(want, piece), piece);
      auto [read, n] = co_await stream_.async_read_some(buffer_.prepare(room), asio::as_tuple(asio::use_awaitable));
      buffer_.commit(n);
      if (read) co_return ended(read);
    }
  }

  // The stream ended (`eof`) or failed before the body did: as Beast's reads end a body the
  // stream ended within, "partial message", or the stream's error.
  boost::system::error_code ended(boost::system::error_code read) {
    lost_ = true;
    if (read != asio::error::eof) return read;
    boost::system::error_code ec;
    parser_.put_eof(ec);
    return ec;
  }

  // What the parser holds back while it waits is a chunk's size line or the trailers, both kept
  // whole until their end arrives: past their limits they fail the body before more is read. The
  // line ends at its carriage return (the parser takes no other end), and is measured as the
  // parser measures a whole one.
  boost::system::error_code held_back() const {
    if (!parser_.chunked()) return {};
    std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // The end of the chunk before, which the parser reads with the next line.
    if (held.starts_with("\r\n")) held.remove_prefix(2);
    if (held.substr(0, chunk_line_limit + 1).find('\r') == std::string_view::npos) {
      return held.size() > chunk_line_limit ? Fault::chunk_line_too_long : boost::system::error_code{};
    }
    // A whole line that did not let the parser go on was the last chunk's: the trailers follow.
    return held.size() > head_limit ? Fault::trailers_too_large : boost::system::error_code{};
  }

  // A body of known length is read from the stream straight into its chunk, not into the read
  // buffer first: every byte of a large answer was copied once more than it had to be. The
  // parser is handed the chunk's own bytes and counts them without copying (`put_body`).
  asio::awaitable<boost::system::error_code> read_in_place(std::string& chunk) {
    auto [read, n] = co_await stream_.async_read_some(asio::buffer(chunk.data(), chunk.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    if (n > 0) parser_.feed(asio::const_buffer(chunk.data(), n), ec);
    if (read) ec = ended(read);
    co_return ec;
  }

  static constexpr std::size_t piece = 64u << 10;
  // Larger for a known length: fewer reads, writes and turns for a large answer, and no read
  // buffer to outgrow.
  static constexpr std::size_t known_piece = 256u << 10;

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser<IsRequest>& parser_;
  std::function<void()> on_end_;
  std::shared_ptr<void> keep_;
  HeaderList trailers_;  // taken from the parser at the end, handed on after the last data
  bool done_ = false;
  bool lost_ = false;  // the stream ended or failed under the body
};

// A status line with no reason ("HTTP/1.1 200" and its line end), which clients take as an empty
// reason, gets the blank Beast needs before one. Looks at fixed places at the buffer's start
// only, so a head read in many pieces costs nothing more.
inline void give_reason(beast::flat_buffer& buffer) {
  constexpr std::size_t line_end = 12;  // "HTTP/1.1 200"
  // Beast judges the line as soon as its carriage return is in, before the line feed behind it.
  if (buffer.size() <= line_end) return;
  const auto* p = static_cast<const char*>(buffer.data().data());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || !digit(p[7]) || p[8] != ' ' || !digit(p[9]) || !digit(p[10]) ||
      !digit(p[11]) || p[line_end] != '\r') {
    return;
  }
  buffer.prepare(1);
  buffer.commit(1);
  auto* q = static_cast<char*>(buffer.data().data());
  std::memmove(q + line_end + 1, q + line_end, buffer.size() - 1 - line_end);
  q[line_end] = ' ';
}

// Reads a head as Beast's `async_read_header` does, with its errors ("end of stream" before any
// byte, "partial message" within a head), but with reads of up to `want` bytes. Behind a response
// head mostly comes its body, and Beast reads at most 64 KiB at a time: a 64 KiB answer took two
// reads here and two writes on, each waking the app.
template <class Stream, bool IsRequest>
asio::awaitable<boost::system::error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                     Parser<IsRequest>& parser, std::size_t want) {
  parser.eager(false);
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      if constexpr (!IsRequest) give_reason(buffer);
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    const std::size_t room = std::max(want, buffer.capacity() - buffer.size());
    auto [read, n] = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (read == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read) co_return read;
  }
}

// How a body goes on the wire after its head.
enum class Framing { none, raw, chunked };

template <class Stream>
asio::awaitable<void> write_all(Stream& stream, std::string_view bytes) {
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  co_await asio::async_write(stream, buffer, all_at_once(buffer), asio::use_awaitable);
}

// The last chunk of a chunked body, with the trailer fields that can be written (names and
// values that would break the head's lines are left out).
std::string last_chunk(const HeaderList& trailers);

// Writes the head, then the body frame by frame; trailers go behind the last chunk of a chunked
// body, and nowhere otherwise.
template <class Stream>
asio::awaitable<void> write_message(Stream& stream, std::string head, body::Body* body, Framing framing) {
  if (framing == Framing::none || !body) {
    co_await write_all(stream, head);
    // Nothing goes on the wire, but the body is still read to its end so its flow completes.
    while (body) {
      body::Frame frame = co_await body->next();
      if (std::holds_alternative<body::End>(frame)) break;
    }
    co_return;
  }
  bool head_sent = false;
  std::string ending = "0\r\n\r\n";  // of a chunked body
  for (;;) {
    body::Frame frame = co_await body->next();
    if (std::holds_alternative<body::End>(frame)) break;
    if (auto* trailers = std::get_if<body::Trailers>(&frame)) ending = last_chunk(trailers->headers);
    auto* data = std::get_if<body::Data>(&frame);
    if (!data || data->bytes.empty()) continue;
    std::string out = head_sent ? std::string() : std::move(head);
    head_sent = true;
    if (framing == Framing::chunked) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", data->bytes.size());
      out.append(size, static_cast<std::size_t>(n));
      out += data->bytes;
      out += "\r\n";
      co_await write_all(stream, out);
    } else if (out.empty()) {
      co_await write_all(stream, data->bytes);
    } else if (data->bytes.size() >= 16384) {
      // Written beside the head, not copied behind it: a fresh copy of a large first chunk cost
      // more than the rest of passing it on.
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(out), asio::buffer(data->bytes)};
      co_await asio::async_write(stream, pieces, all_at_once(pieces), asio::use_awaitable);
    } else {
      out += data->bytes;
      co_await write_all(stream, out);
    }
    // A body that says it has ended has reported its end with its last chunk: asking it for the
    // end as well would only cost another round through it.
    if (body->ended()) break;
  }
  std::string out = head_sent ? std::string() : std::move(head);
  if (framing == Framing::chunked) out += ending;
  if (!out.empty()) co_await write_all(stream, out);
}

void append_headers(std::string& head, const HeaderMap& headers);

// The current time as an HTTP date.
std::string http_date();

}  // namespace tovran::proxy::server::http1
