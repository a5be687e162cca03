// git log output in the commit format (records ended by 0x1E, fields by 0x1F), as log and the log
// graph read it, with subjects, bodies and names the repository's authors chose. Read in two
// pieces cut anywhere, as it arrives from git, it gives the same commits as read whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto commits = tovran::git::parse_log(output);
  std::size_t records = 1;
  for (char c : output) records += c == '\x1e';
  if (commits.size() > records) std::abort();
  for (const auto& commit : commits) {
    tovran::git::Json json = commit;
    if (commit.hash.find('\x1f') != std::string::npos || commit.body.find('\x1e') != std::string::npos) std::abort();
  }
  std::vector<tovran::git::Commit> pieces;
  tovran::git::LogStream stream([&](tovran::git::Commit&& commit) { pieces.push_back(std::move(commit)); });
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  stream.feed(output.substr(0, cut));
  stream.feed(output.substr(cut));
  stream.finish();
  if (pieces != commits) std::abort();
  return 0;
}
