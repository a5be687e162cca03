#include "tovran-proxy/body_decode.hpp"

#include <gtest/gtest.h>

#include "tovran-proxy/test_bodies.hpp"

namespace tovran::proxy {
namespace {

using test::gzip;

TEST(Decode, ACutBodyYieldsWhatItHoldsOnlyWhenAskedFor) {
  std::string text = "findme ";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919u % 104729u) + " ";
  const std::string zipped = gzip(text);
  const std::string cut = zipped.substr(0, zipped.size() / 2);
  EXPECT_EQ(decode("gzip", cut), std::nullopt);
  auto prefix = decode_prefix("gzip", cut);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_TRUE(prefix->starts_with("findme "));
  EXPECT_LT(prefix->size(), text.size());
  EXPECT_EQ(decode_prefix("gzip", zipped), text);
  auto br = decode_prefix("br", test::brotli_hello.substr(0, 20));
  ASSERT_TRUE(br.has_value());
  EXPECT_TRUE(std::string("Hello from brotli, hello again.").starts_with(*br));
}

TEST(Decode, ChoosesTheDecoderByTheWholeEncodingName) {
  const std::string hello = "hello, body";
  std::string corrupt_br = test::brotli_hello;
  corrupt_br[5] = static_cast<char>(corrupt_br[5] ^ 0x5A);
  struct Case {
    const char* label;
    std::optional<std::string> encoding;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"gzip", "gzip", gzip(hello), hello},
      {"capitals and blanks", "  GZIP \t", gzip(hello), hello},
      {"unicode blanks", "\xC2\xA0x-gzip\xE3\x80\x80", gzip(hello), hello},
      {"x-gzip", "x-gzip", gzip(hello), hello},
      {"two gzip members", "gzip", gzip("first ") + gzip("second"), "first second"},
      // What follows the last member is not another member: common clients stop there too.
      {"gzip member then garbage", "gzip", gzip("first") + "garbage!", "first"},
      {"gzip padded with NUL bytes", "gzip", gzip("first") + std::string(64, '\0'), "first"},
      {"gzip member then a broken one", "gzip", gzip("first") + "\x1f\x8bjunk", std::nullopt},
      {"gzip cut short", "gzip", gzip(hello).substr(0, 12), std::nullopt},
      {"zlib-wrapped deflate", "deflate", test::zlib_wrapped(hello), hello},
      {"raw deflate", "Deflate", test::raw_deflate(hello), hello},
      {"gzip bytes called deflate", "deflate", gzip(hello), std::nullopt},
      {"brotli", "br", test::brotli_hello, "Hello from brotli, hello again."},
      {"corrupt brotli", "br", corrupt_br, std::nullopt},
      {"brotli cut short", "br", test::brotli_hello.substr(0, 20), std::nullopt},
      {"a list of two encodings", "gzip, br", gzip(hello), std::nullopt},
      {"identity", "identity", hello, std::nullopt},
      {"blank", "   ", hello, std::nullopt},
      {"no encoding", std::nullopt, gzip(hello), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = c.encoding ? decode(std::string_view(*c.encoding), c.body) : decode(std::nullopt, c.body);
    EXPECT_EQ(got, c.want) << c.label;
  }
}

TEST(Decode, StopsAtThirtyTwoMebibytesOfOutput) {
  // 40 MiB in which every mebibyte has its own letter, so the kept part is checked, not only its size.
  std::string big;
  big.reserve(40u << 20);
  for (int i = 0; i < 40; ++i) big.append(1u << 20, static_cast<char>('a' + i % 26));
  const std::string zipped = gzip(big);
  ASSERT_LT(zipped.size(), 1u << 20);  // a small body that inflates past the cap

  for (const char* encoding : {"gzip", "deflate"}) {
    const std::string body = std::string_view(encoding) == "gzip" ? zipped : test::zlib_wrapped(big);
    const auto got = decode(std::string_view(encoding), body);
    ASSERT_TRUE(got) << encoding;
    EXPECT_EQ(got->size(), decoded_limit) << encoding;
    EXPECT_TRUE(*got == std::string_view(big).substr(0, decoded_limit)) << encoding;
  }
}

TEST(Decode, JoinsOutputOfEverySizeWhateverTheBodySaysOfIt) {
  // Sizes around the first guess and the pieces past it, with bytes that differ along the output.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u, 1u << 20}) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 % 251);
    EXPECT_EQ(decode("gzip", gzip(plain)), plain) << size;
    EXPECT_EQ(decode("deflate", test::zlib_wrapped(plain)), plain) << size;
    // A gzip body whose trailer tells only its small last member, and one cut inside its stream.
    EXPECT_EQ(decode("gzip", gzip(plain) + gzip("end")), plain + "end") << size;
    const std::string zipped = gzip(plain);
    const auto prefix = decode_prefix("gzip", zipped.substr(0, zipped.size() - 9));
    ASSERT_TRUE(prefix) << size;
    EXPECT_TRUE(plain.starts_with(*prefix)) << size;
  }
}

TEST(Decode, TwoGzipMembersGiveExactlyTheirTextsForEverySplit) {
  // The trailer's size of a short last member sizes the first buffer below the total, so the
  // output is joined from pieces: every split of up to 80 + 40 bytes, each byte telling its place.
  auto text = [](std::size_t n, char base) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(base + i % 26);
    return out;
  };
  int wrong = 0;
  for (std::size_t first = 0; first < 80; ++first) {
    for (std::size_t last = 0; last < 40; ++last) {
      const std::string a = text(first, 'a'), b = text(last, 'A');
      const auto got = decode("gzip", gzip(a) + gzip(b));
      if (got != a + b && ++wrong <= 5) ADD_FAILURE() << first << " + " << last << " gave " << (got ? got->size() : 0);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(decode("gzip", gzip("hello ") + gzip("second member")), "hello second member");
}

TEST(Decode, ABoundedDecodeGivesWhatACutBodyHoldsAndSaysItIsUnfinished) {
  std::string text;
  for (unsigned i = 0; text.size() < 200000; ++i) text += std::to_string(i * 7919u % 104729u) + " ";
  const std::string zipped = gzip(text), wrapped = test::zlib_wrapped(text), raw = test::raw_deflate(text);
  const std::string hello = "Hello from brotli, hello again.";
  struct Case {
    const char* label;
    const char* encoding;
    std::string body;
    std::string whole;  // what the whole stream decodes to
    bool unfinished;
  } cases[] = {
      {"gzip", "gzip", zipped, text, false},
      {"gzip cut", "gzip", zipped.substr(0, zipped.size() / 2), text, true},
      {"zlib-wrapped deflate", "deflate", wrapped, text, false},
      {"zlib-wrapped deflate cut", "deflate", wrapped.substr(0, wrapped.size() / 2), text, true},
      {"raw deflate", "deflate", raw, text, false},
      {"raw deflate cut", "deflate", raw.substr(0, raw.size() / 2), text, true},
      {"brotli", "br", test::brotli_hello, hello, false},
      {"brotli cut", "br", test::brotli_hello.substr(0, 20), hello, true},
  };
  for (const auto& c : cases) {
    const auto got = decode_bounded(c.encoding, c.body);
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(got->unfinished, c.unfinished) << c.label;
    EXPECT_FALSE(got->cut) << c.label;
    if (c.unfinished) {
      EXPECT_TRUE(c.whole.starts_with(got->bytes) && got->bytes.size() < c.whole.size()) << c.label;
    } else {
      EXPECT_EQ(got->bytes, c.whole) << c.label;
    }
  }
  EXPECT_EQ(decode_bounded("gzip", "not gzip at all"), std::nullopt);
  EXPECT_EQ(decode_bounded(std::nullopt, zipped), std::nullopt);
}

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xFF\xFE\x00", 3), "//4A"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovran::proxy
