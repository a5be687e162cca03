// A result's name and relative path found again as bytes from its path and their lossy text, for
// any root and relative bytes (the first byte of the input says where the root ends).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovran-search/utf8.hpp"
#include "tovran-work/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string root(rest.substr(0, cut));
  const std::string relative(rest.substr(cut));
  const std::string path = root + "/" + relative;
  if (tovran::search::utf8::relative_bytes(path, tovran::text::lossy_utf8(relative)) != relative) std::abort();
  const std::string name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
  if (tovran::search::utf8::name_bytes(path, tovran::text::lossy_utf8(name)) != name) std::abort();
  return 0;
}
