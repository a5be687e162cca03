// The UTF-8 helpers on any bytes: lossy decoding always yields valid UTF-8 and keeps valid text as
// it is, and a stream split anywhere, its incomplete tail carried to the next piece, decodes to
// the same text as the bytes whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovran-work/text.hpp"

using namespace tovran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;  // where the stream is cut, within the bytes after it
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string whole = text::lossy_utf8(bytes);
  if (!text::is_valid_utf8(whole)) std::abort();
  if (text::is_valid_utf8(bytes) && whole != bytes) std::abort();

  const std::string_view first = bytes.substr(0, std::min(split, bytes.size()));
  const std::size_t tail = text::incomplete_tail(first);
  if (tail > first.size()) std::abort();
  std::string carried(first.substr(tail));
  carried.append(bytes.substr(first.size()));
  if (text::lossy_utf8(first.substr(0, tail)) + text::lossy_utf8(carried) != whole) std::abort();

  const std::size_t prefix = text::valid_prefix(bytes);
  if (prefix > bytes.size() || !text::is_valid_utf8(bytes.substr(0, prefix))) std::abort();

  const std::string_view trimmed = text::trim(whole);
  if (trimmed.size() > whole.size() || whole.find(trimmed) == std::string::npos) std::abort();
  if (!text::is_valid_utf8(text::to_upper(whole)) || !text::is_valid_utf8(text::to_lower(whole))) std::abort();

  // Walking the decoded text code point by code point and writing it back gives it unchanged.
  std::string rebuilt;
  for (std::size_t pos = 0; pos < whole.size();) text::append_utf8(rebuilt, text::next_code_point(whole, pos));
  if (rebuilt != whole) std::abort();
  return 0;
}
