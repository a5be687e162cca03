#include "tovran-lsp/framing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tovran::lsp {
namespace {

// Every frame body of a stream, then "<end>" or "<error>". With `stutter` the source has
// nothing to give before each read, as a non-blocking pipe often does; the reader must go on
// where it stopped.
std::vector<std::string> frames(const std::string& stream, std::size_t chunk = 8192, bool stutter = false) {
  std::size_t at = 0;
  bool gave_nothing = false;
  FrameReader reader([&](char* buffer, std::size_t size) -> ssize_t {
    if (stutter && !gave_nothing) {
      gave_nothing = true;
      return FrameReader::NOTHING_YET;
    }
    gave_nothing = false;
    const std::size_t n = std::min({size, chunk, stream.size() - at});
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  std::vector<std::string> out;
  std::string body;
  for (int turns = 0; turns < 1000000; ++turns) {
    switch (reader.next(body)) {
      case FrameReader::Result::body: out.push_back(body); continue;
      case FrameReader::Result::end: out.push_back("<end>"); return out;
      case FrameReader::Result::error: out.push_back("<error>"); return out;
      case FrameReader::Result::waiting: continue;
      case FrameReader::Result::large: out.push_back("<large>"); return out;
    }
  }
  out.push_back("<stuck>");
  return out;
}

TEST(FrameReader, HeaderForms) {
  using V = std::vector<std::string>;
  struct Case {
    std::string stream;
    V want;
  };
  const Case cases[] = {
      {"Content-Length: 2\r\n\r\n{}", {"{}", "<end>"}},
      {"content-length: 2\n\n{}Content-Length:1\n\n1", {"{}", "1", "<end>"}},
      {"CONTENT-LENGTH: +2\r\nX-Other: 9\r\n\r\nab", {"ab", "<end>"}},
      {"Content-Length: 9\r\nContent-Length: 1\r\n\r\nx", {"x", "<end>"}},
      {"Content-Length \t: 1\r\n\r\nx", {"<error>"}},
      {"Content-Type: x\r\n\r\nx", {"<error>"}},
      {"no colon here\r\nContent-Length: 1\r\n\r\nx", {"x", "<end>"}},
      {"Content-Length: 0\r\n\r\nContent-Length: 1\r\n\r\n7", {"", "7", "<end>"}},
      {"Content-Length: 1x\r\n\r\nx", {"<error>"}},
      {"Content-Length: ++1\r\n\r\nx", {"<error>"}},
      {"Content-Length: -1\r\n\r\nx", {"<error>"}},
      {"Content-Length: 18446744073709551616\r\n\r\nx", {"<error>"}},
      {"Content-Length: 268435457\r\n\r\nx", {"<error>"}},
      {"Content-Length: 268435456\r\n\r\nx", {"<error>"}},  // allowed, but the body ends early
      {"Content-Length: 5\r\n\r\nabc", {"<error>"}},
      {"Content-Length: 1\r\n\r\nx\r\n", {"x", "<error>"}},  // a blank line alone ends a header without a length
      {"Content-Length: 1\r\n\r\nxContent-Length: 1", {"x", "<error>"}},
      {"Content-\xff: 1\r\n\r\nx", {"<error>"}},
      {"", {"<end>"}},
      {std::string(70 * 1024, 'a') + "\r\n", {"<error>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames(c.stream), c.want) << c.stream.substr(0, 80);
    EXPECT_EQ(frames(c.stream, 1), c.want) << "byte by byte: " << c.stream.substr(0, 80);
    EXPECT_EQ(frames(c.stream, 3, true), c.want) << "with pauses: " << c.stream.substr(0, 80);
  }
}

// A large body is announced before any of it is read, and the next call reads it whole; an error
// stays an error whatever comes after it.
TEST(FrameReader, LargeBodiesAndLastingErrors) {
  const std::string stream = "Content-Length: 2\r\n\r\n{}Content-Length: 10\r\n\r\n0123456789Content-Length: 1\r\n\r\nx";
  std::size_t at = 0;
  FrameReader reader([&](char* buffer, std::size_t size) -> ssize_t {
    const std::size_t n = std::min({size, std::size_t{4}, stream.size() - at});
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  std::string body;
  EXPECT_EQ(reader.next(body, 10), FrameReader::Result::body);
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(reader.next(body, 10), FrameReader::Result::large);
  EXPECT_TRUE(reader.in_body());
  EXPECT_EQ(reader.next(body, 10), FrameReader::Result::body);
  EXPECT_EQ(body, "0123456789");
  EXPECT_FALSE(reader.in_body());
  EXPECT_EQ(reader.next(body, 10), FrameReader::Result::body);
  EXPECT_EQ(body, "x");
  EXPECT_EQ(reader.next(body, 10), FrameReader::Result::end);

  const std::string bad = "Content-Length: x\r\n\r\nContent-Length: 1\r\n\r\ny";
  at = 0;
  FrameReader broken([&](char* buffer, std::size_t size) -> ssize_t {
    const std::size_t n = std::min(size, bad.size() - at);
    std::memcpy(buffer, bad.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  EXPECT_EQ(broken.next(body), FrameReader::Result::error);
  EXPECT_EQ(broken.next(body), FrameReader::Result::error);
}

TEST(FrameReader, ContentLengthValues) {
  EXPECT_EQ(parse_content_length(" 12 "), 12u);
  EXPECT_EQ(parse_content_length("+0"), 0u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", " + 1", "1 2", "0x10", "1e3"}) EXPECT_FALSE(parse_content_length(bad)) << bad;
}

}  // namespace
}  // namespace tovran::lsp
