// File masks as the user types them ("*.ts, !*.d.ts", any text): compiling never fails (a piece
// that does not compile is left out), and testing a path gives a steady answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovran-search/mask.hpp"
#include "tovran-search/utf8.hpp"

using namespace tovran::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string mask_text = input.ConsumeRandomLengthString(512);
  const std::string path_bytes = input.ConsumeRemainingBytesAsString();
  std::string scratch;
  const std::string relative(utf8::as_text(path_bytes, scratch));
  if (!utf8::valid(relative)) std::abort();
  const std::string name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);

  const Mask mask = Mask::compile(mask_text);
  const bool accepted = mask.accepts(relative, name);
  if (mask.accepts(relative, name) != accepted) std::abort();
  // An empty mask takes every file.
  if (Mask::compile("").accepts(relative, name) != true) std::abort();
  return 0;
}
