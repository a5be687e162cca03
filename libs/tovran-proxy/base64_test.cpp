#include "tovran-proxy/base64.hpp"
#include "tovran-proxy/host_json.hpp"

#include <gtest/gtest.h>

#include "tovran-proxy/body_decode.hpp"

namespace tovran::proxy {
namespace {

TEST(Base64, DecodesOnlyTheCanonicalForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},          // padding left out
      {"Zh==", std::nullopt},        // non-zero bits after the last byte
      {"Zm9=", std::nullopt},
      {"Zm9v\n", std::nullopt},      // white space
      {"Zm 9v", std::nullopt},
      {"Zg==Zg==", std::nullopt},    // padding inside
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm-v", std::nullopt},        // the URL alphabet
      {"Zm9v=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < all.size(); n += 37) EXPECT_EQ(base64_decode(base64_encode(all.substr(n))), all.substr(n));
}

TEST(Base64, TextWinsOverBase64) {
  EXPECT_EQ(body_of(std::string(), std::string("!!")).value(), std::optional<std::string>(""));
  EXPECT_EQ(body_of(std::nullopt, std::string("aGk=")).value(), std::optional<std::string>("hi"));
  EXPECT_EQ(body_of(std::nullopt, std::nullopt).value(), std::optional<std::string>());
  EXPECT_EQ(body_of(std::nullopt, std::string("aGk")).error(), "The body is not valid base64");
}

}  // namespace
}  // namespace tovran::proxy
