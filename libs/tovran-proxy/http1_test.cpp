#include "tovran-proxy/http1.hpp"

#include <gtest/gtest.h>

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

TEST(ReasonPhrase, KnownStatusesHaveTheirsOthersNone) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(418), "");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(999), "");
}

}  // namespace
}  // namespace tovran::proxy::server
