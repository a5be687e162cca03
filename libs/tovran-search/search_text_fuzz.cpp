// Any query with any flags against any file bytes: the pattern either compiles or is refused with
// a message, and every match found lies inside its line, its preview valid UTF-8 that holds it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "tovran-search/text_search.hpp"
#include "tovran-search/utf8.hpp"
#include "tovran-work/text.hpp"

using namespace tovran::search;

namespace {

// The lines of the file as the searcher numbers them, decoded as the preview decodes them.
std::vector<std::string> lines_of(std::string_view bytes) {
  std::string marked;
  const std::string_view text = decode_marked(bytes, marked);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = tovran::text::lossy_utf8(text.substr(start, end - start));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the flags; then the query (ended by a lone backslash) and the file's bytes.
  TextSearchOptions options;
  options.case_sensitive = data[0] & 1;
  options.whole_word = data[0] & 2;
  options.regex = data[0] & 4;
  FuzzedDataProvider input(data + 1, size - 1);
  options.query = input.ConsumeRandomLengthString(128);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  auto started = Scan::start(options, tovran::Cancel{});
  if (auto* outcome = std::get_if<TextSearchOutcome>(&started)) {
    // Only an empty query or a refused pattern ends here, and a refusal says why.
    if (!options.query.empty() && (!outcome->error || outcome->error->empty())) std::abort();
    return 0;
  }
  auto& scan = *std::get<std::unique_ptr<Scan>>(started);
  auto worker = scan.worker();
  const std::string_view view(bytes);
  scan.scan(*worker, "/fuzz/file.txt", "file.txt", "file.txt", Scan::Source{&view, nullptr, nullptr});
  const TextSearchOutcome outcome = scan.finish();
  if (outcome.results.empty()) return 0;

  const auto lines = lines_of(bytes);
  for (const auto& match : outcome.results.front().matches) {
    if (match.line == 0 || match.line > lines.size() || match.column == 0 || match.length == 0) std::abort();
    const std::size_t chars = utf8::count(lines[match.line - 1]);
    if (match.column - 1 + match.length > chars) std::abort();
    if (!utf8::valid(match.text)) std::abort();
    if (match.start + match.length > utf8::count(match.text)) std::abort();
  }
  return 0;
}
