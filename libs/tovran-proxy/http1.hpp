#pragma once

// HTTP/1.1 on any byte stream: heads parsed by Beast into the proxy's header map, bodies streamed
// frame by frame in either direction.

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "tovran-proxy/body.hpp"
#include "tovran-proxy/headers.hpp"

namespace tovran::proxy::server::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Heads up to this size are read; bodies have no limit.
inline constexpr std::uint32_t head_limit = 417792;

template <bool IsRequest>
using Parser = http::parser<IsRequest, http::buffer_body>;

template <bool IsRequest>
void prepare(Parser<IsRequest>& parser) {
  parser.header_limit(head_limit);
  parser.body_limit(boost::none);
}

template <bool IsRequest>
HeaderMap headers_of(const Parser<IsRequest>& parser) {
  HeaderMap map;
  for (const auto& field : parser.get()) {
    auto name = HeaderMap::parse_name(std::string_view(field.name_string().data(), field.name_string().size()));
    if (name) map.append(*name, std::string_view(field.value().data(), field.value().size()));
  }
  return map;
}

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
        size = std::clamp<std::size_t>(*left, 1, piece);
      } else if (buffer_.size() > 0) {
        size = std::clamp<std::size_t>(buffer_.size(), 4096, piece);
      }
      std::string chunk;
      chunk.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      // One socket read may bring the whole chunk.
      if (buffer_.capacity() - buffer_.size() < size) buffer_.reserve(buffer_.size() + size);
      auto read = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ec = std::get<0>(read);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw body::BodyError(ec.message());
      chunk.resize(chunk.size() - parser_.get().body().size);
      if (parser_.is_done()) finished();
      if (!chunk.empty()) co_return body::Data{std::move(chunk)};
    }
    co_return body::End{};
  }
  bool ended() const override { return done_; }
  body::SizeHint size_hint() const override {
    if (done_) return {0, 0};
    if (auto n = parser_.content_length()) return {*n, *n};
    return {};
  }

 private:
  void finished() {
    done_ = true;
    if (on_end_) std::exchange(on_end_, {})();
  }

  static constexpr std::size_t piece = 64u << 10;

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser<IsRequest>& parser_;
  std::function<void()> on_end_;
  std::shared_ptr<void> keep_;
  bool done_ = false;
};

// How a body goes on the wire after its head.
enum class Framing { none, raw, chunked };

template <class Stream>
asio::awaitable<void> write_all(Stream& stream, std::string_view bytes) {
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// Writes the head, then the body frame by frame; trailers are dropped.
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
  for (;;) {
    body::Frame frame = co_await body->next();
    if (std::holds_alternative<body::End>(frame)) break;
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
      co_await asio::async_write(stream, pieces, asio::use_awaitable);
    } else {
      out += data->bytes;
      co_await write_all(stream, out);
    }
  }
  std::string out = head_sent ? std::string() : std::move(head);
  if (framing == Framing::chunked) out += "0\r\n\r\n";
  if (!out.empty()) co_await write_all(stream, out);
}

void append_headers(std::string& head, const HeaderMap& headers);

// The current time as an HTTP date.
std::string http_date();

}  // namespace tovran::proxy::server::http1
