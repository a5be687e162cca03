// File URIs both ways: every URI written is plain ASCII of the allowed set, a path read back
// never holds a NUL, and an absolute path survives the round trip up to its normal form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovran-lsp/uri.hpp"

namespace {

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%' || c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovran::lsp;
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string uri = uri_for(input);
  if (!uri.starts_with("file:///")) std::abort();
  for (char c : uri.substr(8)) {
    if (!allowed(c)) std::abort();
  }

  if (auto path = path_for(input)) {
    if (!path->starts_with('/') || path->find('\0') != std::string::npos) std::abort();
  }

  if (input.starts_with('/') && input.find('\0') == std::string::npos) {
    auto back = path_for(uri);
    if (!back || uri_for(*back) != uri) std::abort();
  }
  return 0;
}
