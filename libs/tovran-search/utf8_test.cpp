#include "tovran-search/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovran-work/text.hpp"

namespace tovran::search::utf8 {
namespace {

// Results are matched as lossy text and name files by their bytes: the bytes are found again from
// the path, whatever the lossy text made of the bytes before each "/".
TEST(ResultNames, BytesOfTheNameAndRelativePathComeFromThePath) {
  struct Case {
    std::string path, relative_bytes;
  };
  const std::vector<Case> cases = {
      {"/r/plain/a.txt", "plain/a.txt"},
      {"/r/sub\xFF/a\xFE.txt", "sub\xFF/a\xFE.txt"},
      {"/r\xFF/deep/sub\xC3/x", "sub\xC3/x"},               // an invalid root above the relative part
      {"/r/\xE2\x82/\xC3", "\xE2\x82/\xC3"},                // cut sequences right before a "/"
      {"/r/\xF0\x9F\x98/", "\xF0\x9F\x98/"},
      {"\xFF/only", "\xFF/only"},                           // relative to no root: the whole path
      {"/r/\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xFF"},          // a real U+FFFD beside a stray byte
  };
  for (const auto& c : cases) {
    const std::string text = text::lossy_utf8(c.relative_bytes);
    EXPECT_EQ(relative_bytes(c.path, text), c.relative_bytes) << c.path;
    const std::string name = c.relative_bytes.substr(c.relative_bytes.rfind('/') + 1);
    EXPECT_EQ(name_bytes(c.path, text::lossy_utf8(name)), name) << c.path;
  }
}

}  // namespace
}  // namespace tovran::search::utf8
