#include "tovran-lsp/uri.hpp"

#include <gtest/gtest.h>

namespace tovran::lsp {
namespace {

TEST(Uri, PathsToUris) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/me/My Project/a.rs", "file:///Users/me/My%20Project/a.rs"},
      {"", "file:///"},
      {"/", "file:///"},
      {"src/main.rs", "file:///src/main.rs"},
      {"/a/./b/", "file:///a/b"},
      {"./a", "file:///./a"},
      {"a/./b", "file:///a/b"},
      {"/a/../b", "file:///a/../b"},
      {"//a///b", "file:///a/b"},
      {"/caf\xc3\xa9", "file:///caf%C3%A9"},
      {"/ #%+?", "file:///%20%23%25%2B%3F"},
      {"/A-z_0.9~", "file:///A-z_0.9~"},
      {"/bad\xff", "file:///bad%FF"},  // a name that is not UTF-8 keeps its bytes both ways
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(uri_for(path), uri) << path;
}

TEST(Uri, UrisToPaths) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///Users/me/My%20Project/a.rs", "/Users/me/My Project/a.rs"},
      {"file:///caf%c3%a9", "/caf\xc3\xa9"},
      {"file:///100%", "/100%"},
      {"file:///a%4", "/a%4"},
      {"file:///%zz", "/%zz"},
      {"file:///a%2B", "/a+"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///bad%FF", "/bad\xff"},
      {"file:///a//b/", "/a//b/"},
      {"file://host/x", "/host/x"},
      {"file://", "/"},
      {"file:///", "/"},
      {"file:////x", "//x"},
      {"file:///a?b#c", "/a?b#c"},
      {"FILE:///x", std::nullopt},
      {"/x", std::nullopt},
      {"", std::nullopt},
      // A NUL would end the path for every system call: /etc/passwd, not a path inside /ws.
      {"file:///etc/passwd%00/../../ws/a", std::nullopt},
      {"file:///a%00", std::nullopt},
      {"file:///a%000", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(path_for(uri), path) << uri;
}

TEST(Uri, LastComponent) {
  EXPECT_EQ(last_component("/work/app/"), "app");
  EXPECT_EQ(last_component("/work/app/."), "app");
  EXPECT_EQ(last_component("/"), std::nullopt);
  EXPECT_EQ(last_component("/a/.."), std::nullopt);
  EXPECT_EQ(last_component("app"), "app");
}

}  // namespace
}  // namespace tovran::lsp
