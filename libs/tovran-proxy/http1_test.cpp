#include "tovran-proxy/http1.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tovran-proxy/message.hpp"

namespace tovran::proxy::server {
namespace {

// Feeds a whole head to a fresh parser; the parser's error, none when the head was read.
template <bool IsRequest>
boost::system::error_code parse_head(http1::Parser<IsRequest>& parser, const std::string& head) {
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_header_done() && used < head.size()) {
    used += parser.put(boost::asio::buffer(head.data() + used, head.size() - used), ec);
    if (ec == http1::http::error::need_more) ec = {};
  }
  return ec;
}

TEST(Http1Parser, FieldsPastTheirLimitFailTheHeadInsteadOfThrowing) {
  const std::string at_limit(http1::field_limit, 'v'), past_limit(http1::field_limit + 1, 'v');
  struct Case {
    const char* label;
    std::string field;
    bool read;
  } cases[] = {
      {"value at the limit", "x-big: " + at_limit, true},
      {"value one past", "x-big: " + past_limit, false},
      {"value of 70,000 bytes", "x-big: " + std::string(70000, 'v'), false},
      {"name at the limit", std::string(http1::field_limit, 'n') + ": v", true},
      {"name of 70,000 bytes", std::string(70000, 'n') + ": v", false},
  };
  for (const auto& c : cases) {
    http1::Parser<true> request;
    const auto ec = parse_head(request, "GET /a HTTP/1.1\r\nhost: h\r\n" + c.field + "\r\n\r\n");
    EXPECT_EQ(!ec, c.read) << c.label << ": " << ec.message();
    if (!c.read) {
      EXPECT_EQ(ec, http1::http::error::header_limit) << c.label;
    }

    http1::Parser<false> response;
    const auto answered = parse_head(response, "HTTP/1.1 200 OK\r\n" + c.field + "\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(!answered, c.read) << c.label << " in a response";
  }
}

TEST(Http1Parser, KeepsTheStartLineAndFieldsAsSent) {
  http1::Parser<true> request;
  ASSERT_FALSE(parse_head(request, "PROPFIND http://h/x?y HTTP/1.0\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n\r\n"));
  EXPECT_EQ(request.method(), "PROPFIND");
  EXPECT_EQ(request.target(), "http://h/x?y");
  EXPECT_EQ(request.version(), 10u);
  EXPECT_EQ(header_list(request.headers()), (HeaderList{{"host", "h"}, {"x-a", "1"}, {"x-a", "2"}}));

  const struct {
    std::string line;
    unsigned status;
    std::string reason;
  } lines[] = {
      {"HTTP/1.1 418 I'm a teapot", 418, "I'm a teapot"},
      {"HTTP/1.1 299 Custom Reason", 299, "Custom Reason"},
      {"HTTP/1.1 200 ", 200, ""},
      {"HTTP/1.1 404 Gone Fishing \t", 404, "Gone Fishing \t"},
  };
  for (const auto& l : lines) {
    http1::Parser<false> response;
    ASSERT_FALSE(parse_head(response, l.line + "\r\ncontent-length: 0\r\n\r\n")) << l.line;
    EXPECT_EQ(response.status(), l.status) << l.line;
    EXPECT_EQ(response.reason(), l.reason) << l.line;
  }
}

TEST(Http1Parser, BodiesGoIntoTheBufferHandedInAndNoFurther) {
  http1::Parser<false> response;
  const std::string message = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  ASSERT_FALSE(parse_head(response, message));
  std::string rest = message.substr(message.find("\r\n\r\n") + 4), got;
  while (!response.is_done()) {
    char piece[4] = {'#', '#', '#', '#'};
    response.body_into(piece, 3);
    boost::system::error_code ec;
    const std::size_t used = response.put(boost::asio::buffer(rest), ec);
    ASSERT_TRUE(!ec || ec == http1::http::error::need_buffer) << ec.message();
    rest.erase(0, used);
    EXPECT_EQ(piece[3], '#');
    got.append(piece, 3 - response.room());
  }
  EXPECT_EQ(got, "hello world");
}

TEST(Http1Parser, FramingTheOtherSideWouldReadOtherwiseIsRefusedOrMadeOne) {
  const boost::system::error_code fine;
  struct Case {
    const char* label;
    bool request;
    std::string fields;
    boost::system::error_code error;
    std::optional<std::string> length;  // the one content-length passed on
  } cases[] = {
      {"request coded identity", true, "transfer-encoding: identity\r\n", http1::Fault::unframed_request, {}},
      {"request coded chunked, identity", true, "transfer-encoding: chunked, identity\r\n",
       http1::Fault::unframed_request, {}},
      {"request coded xchunked", true, "transfer-encoding: xchunked\r\n", http1::Fault::unframed_request, {}},
      {"request coded empty", true, "transfer-encoding: \r\n", http1::Fault::unframed_request, {}},
      {"request coded gzip, chunked", true, "transfer-encoding: gzip, chunked\r\n", fine, {}},
      {"request coded over two fields ending chunked", true,
       "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", fine, {}},
      {"answer coded identity", false, "transfer-encoding: identity\r\n", fine, {}},
      {"answer coded identity with a length", false, "transfer-encoding: identity\r\ncontent-length: 3\r\n",
       http1::Fault::conflicting_framing, {}},
      {"request length listed twice", true, "content-length: 5, 5\r\n", fine, "5"},
      {"request length sent twice", true, "content-length: 5\r\nContent-Length: 5\r\n", fine, "5"},
      {"answer length listed twice", false, "content-length: 3,3\r\n", fine, "3"},
      {"answer lengths that differ", false, "content-length: 3, 4\r\n", http1::http::error::multiple_content_length,
       {}},
      {"a plain length", true, "content-length: 7\r\n", fine, "7"},
  };
  for (const auto& c : cases) {
    std::optional<http1::Parser<true>> request;
    std::optional<http1::Parser<false>> response;
    boost::system::error_code ec;
    const HeaderMap* headers;
    if (c.request) {
      ec = parse_head(request.emplace(), "POST /p HTTP/1.1\r\nhost: h\r\n" + c.fields + "\r\n");
      headers = &request->headers();
    } else {
      ec = parse_head(response.emplace(), "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n");
      headers = &response->headers();
    }
    EXPECT_EQ(ec, c.error) << c.label << ": " << ec.message();
    if (ec || !c.length) continue;
    const auto* lengths = headers->values("content-length");
    ASSERT_TRUE(lengths) << c.label;
    EXPECT_EQ(*lengths, std::vector<std::string>{*c.length}) << c.label;
  }
  // An answer coded otherwise than chunked runs to the end of the connection.
  http1::Parser<false> identity;
  ASSERT_FALSE(parse_head(identity, "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\n"));
  EXPECT_FALSE(identity.keep_alive());
  EXPECT_FALSE(identity.content_length());
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What one side read of a message: its head's error (or its status) and its body (or the body's
// error), and then the head behind it, when one was sent.
struct Read {
  std::string head;
  std::string body;
  std::string next;
  std::string reason = {};  // of the first head
  bool operator==(const Read&) const = default;
};

void PrintTo(const Read& read, std::ostream* out) {
  *out << "{head \"" << read.head << "\", body \"" << read.body << "\", next \"" << read.next << "\", reason \""
       << read.reason << "\"}";
}

std::string head_of(const boost::system::error_code& ec, const http1::Parser<false>& parser) {
  return ec ? "error: " + ec.message() : std::to_string(parser.status());
}

// Reads a response head (with our reader, or with Beast's as the reference for its errors), then
// its body frame by frame, then the next head.
asio::awaitable<Read> read_response(tcp::socket& socket, bool ours) {
  Read out;
  http1::beast::flat_buffer buffer;
  http1::Parser<false> parser;
  boost::system::error_code ec;
  if (ours) {
    ec = co_await http1::read_head(socket, buffer, parser, 130u << 10);
  } else {
    auto [read, n] = co_await http1::http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    ec = read;
  }
  out.head = head_of(ec, parser);
  out.reason = parser.reason();
  if (ec) co_return out;
  http1::ParserBody<tcp::socket, false> body(socket, buffer, parser);
  try {
    for (;;) {
      body::Frame frame = co_await body.next();
      if (std::holds_alternative<body::End>(frame)) break;
      if (auto* data = std::get_if<body::Data>(&frame)) out.body += data->bytes;
    }
  } catch (const body::BodyError& e) {
    out.body += std::string("; error: ") + e.what();
    // A writer still sending meets the close instead of filling the socket for ever.
    socket.close();
    co_return out;
  }
  http1::Parser<false> next;
  ec = co_await http1::read_head(socket, buffer, next, 130u << 10);
  out.next = head_of(ec, next);
  co_return out;
}

// The server's side: each piece written after a short pause, so the reader mostly meets them apart,
// then the connection closed.
asio::awaitable<void> write_pieces(tcp::socket& socket, std::vector<std::string> pieces) {
  asio::steady_timer pause(socket.get_executor());
  for (const auto& piece : pieces) {
    co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
  socket.shutdown(tcp::socket::shutdown_send);
}

Read exchange(const std::vector<std::string>& pieces, bool ours) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  Read out;
  asio::co_spawn(io, write_pieces(server, pieces), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await read_response(client, ours); }, asio::detached);
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(io.stopped());
  return out;
}

TEST(Http1Stream, HeadsReadInLargeReadsEndAsBeastsAndBodiesComeWhole) {
  const std::string big(300000, 'b'), sixty_four(65536, 's');
  const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
  struct Case {
    const char* label;
    std::vector<std::string> pieces;
    Read expected;
  } cases[] = {
      {"head and a 64 KiB body in one write",
       {"HTTP/1.1 200 OK\r\ncontent-length: 65536\r\n\r\n" + sixty_four}, {"200", sixty_four, "error: end of stream"}},
      {"a head cut anywhere",
       {"HTTP/1.1 200 OK\r\ncont", "ent-length: 5\r\n\r", "\nhel", "lo"}, {"200", "hello", "error: end of stream"}},
      {"a body larger than any one read, behind its head",
       {"HTTP/1.1 200 OK\r\ncontent-length: 300000\r\n\r\n", big.substr(0, 1000), big.substr(1000)},
       {"200", big, "error: end of stream"}},
      {"a body of known length and the next answer in one write",
       {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc" + next}, {"200", "abc", "204"}},
      {"a body of known length read apart from the next answer",
       {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", "abc" + next}, {"200", "abc", "204"}},
      {"a chunked body across writes",
       {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n0\r\n\r\n" + next},
       {"200", "hello", "204"}},
      {"a body cut short", {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", "abcd"},
       {"200", "abcd; error: partial message", ""}},
      {"nothing at all", {}, {"error: end of stream", "", ""}},
      {"a head cut short", {"HTTP/1.1 200 OK\r\ncontent-len"}, {"error: partial message", "", ""}},
      {"not a head", {"SMTP ready\r\n\r\n"}, {"error: bad version", "", ""}},
  };
  for (const auto& c : cases) {
    const Read ours = exchange(c.pieces, true);
    EXPECT_EQ(ours.head, c.expected.head) << c.label;
    EXPECT_EQ(ours.body.size(), c.expected.body.size()) << c.label;
    EXPECT_TRUE(ours.body == c.expected.body) << c.label;
    EXPECT_EQ(ours.next, c.expected.next) << c.label;
    // Beast's own head reader ends the same way.
    EXPECT_EQ(exchange(c.pieces, false).head, c.expected.head) << c.label;
  }
}

TEST(Http1Stream, AStatusLineWithoutAReasonHasAnEmptyOneWhereverItIsCut) {
  const std::string whole = "HTTP/1.1 200\r\ncontent-length: 2\r\n\r\nok";
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    std::vector<std::string> pieces{whole.substr(0, cut), whole.substr(cut)};
    std::erase(pieces, "");
    const std::vector<std::string> sent = std::move(pieces);
    const Read read = exchange(sent, true);
    EXPECT_EQ(read, (Read{"200", "ok", "error: end of stream", ""})) << "cut at " << cut;
  }
  struct Case {
    const char* label;
    std::string sent;
    Read expected;
  } cases[] = {
      {"an interim answer, then the final one, neither with a reason",
       "HTTP/1.1 100\r\n\r\nHTTP/1.1 204\r\n\r\n", {"100", "", "204", ""}},
      {"HTTP/1.0", "HTTP/1.0 404\r\ncontent-length: 0\r\n\r\n", {"404", "", "error: end of stream", ""}},
      {"a reason is kept", "HTTP/1.1 200 Fine\r\ncontent-length: 0\r\n\r\n", {"200", "", "error: end of stream", "Fine"}},
      {"a code of four digits", "HTTP/1.1 2000\r\n\r\n", {"error: bad status", "", "", ""}},
      {"a code with a letter after it", "HTTP/1.1 200x\r\n\r\n", {"error: bad status", "", "", ""}},
      {"a bare line feed", "HTTP/1.1 200\ncontent-length: 0\r\n\r\n", {"error: bad status", "", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange({c.sent}, true), c.expected) << c.label;
}

// Beast holds a chunk's size line and the trailers whole until their end arrives: both are
// bounded, whether they come in one write or trickle in without end.
TEST(Http1Stream, ChunkLinesAndTrailersStayWithinTheirLimits) {
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
  // ";" and a name: extensions of exactly `n` bytes, so that a size digit and 4095 of them make a
  // line at the limit.
  auto extension = [](std::size_t n) { return ";" + std::string(n - 1, 'e'); };
  // Distinct tiny trailer fields of at least `n` bytes, as they count.
  auto trailers = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; out.size() < n; ++i) out += "t" + std::to_string(i) + ": v\r\n";
    return out;
  };
  auto trickle = [](const std::string& bytes, std::size_t piece) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) out.push_back(bytes.substr(at, piece));
    return out;
  };
  const std::string line_error = "hello; error: a chunk line past 4096 bytes";
  const std::string trailer_error = "hello; error: trailers past 417792 bytes";
  struct Case {
    std::string label;
    std::vector<std::string> pieces;
    Read expected;
  } cases[] = {
      {"extensions at the limit", {head + "5" + extension(4095) + "\r\nhello\r\n0\r\n\r\n" + next},
       {"200", "hello", "204"}},
      {"extensions one past, in one write", {head + "5\r\nhello\r\n5" + extension(4096) + "\r\nworld\r\n0\r\n\r\n"},
       {"200", line_error, ""}},
      {"a line at the limit, its end in a write of its own",
       {head + "5" + extension(4095) + "\r", "\nhello\r\n0\r\n\r\n" + next}, {"200", "hello", "204"}},
      {"a line one past, its end in a write of its own",
       {head + "5\r\nhello\r\n5" + extension(4096) + "\r", "\nworld\r\n0\r\n\r\n"}, {"200", line_error, ""}},
      {"extensions of the last chunk one past", {head + "5\r\nhello\r\n0" + extension(4096) + "\r\n\r\n"},
       {"200", line_error, ""}},
      {"trailers under the limit", {head + "5\r\nhello\r\n0\r\n" + trailers(400000) + "\r\n" + next},
       {"200", "hello", "204"}},
      {"trailers past the limit, in one write", {head + "5\r\nhello\r\n0\r\n" + trailers(420000) + "\r\n"},
       {"200", trailer_error, ""}},
  };
  for (const auto& c : cases) {
    Read got = exchange(c.pieces, true);
    got.reason.clear();  // every first head here says "OK"
    EXPECT_EQ(got, c.expected) << c.label;
  }
  // Without end: the reader gives up once past the limit, not at the end of the connection (the
  // writer's last piece would end it, and the error would be the cut-short message's).
  const Read endless_line = exchange(trickle(head + "5\r\nhello\r\n5" + extension(1 << 20), 65536), true);
  EXPECT_EQ(endless_line.body, line_error);
  const Read endless_trailers = exchange(trickle(head + "5\r\nhello\r\n0\r\n" + trailers(1 << 20), 65536), true);
  EXPECT_EQ(endless_trailers.body, trailer_error);
}

TEST(ReasonPhrase, KnownStatusesHaveTheirsOthersNone) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(418), "");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(999), "");
}

}  // namespace
}  // namespace tovran::proxy::server
