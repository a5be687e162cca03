#include "tovran-lsp/uri.hpp"

#include <vector>

#include "tovran-work/text.hpp"

namespace tovran::lsp {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  const bool relative = !path.starts_with('/');
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    const bool leading = start == 0;
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." && !(relative && leading)) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::string uri_for(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file:///";
  bool first = true;
  for (std::string_view part : components(path)) {
    if (!first) out += '/';
    first = false;
    for (unsigned char c : part) {
      if (unreserved(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  }
  return out;
}

std::optional<std::string> path_for(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  uri.remove_prefix(7);
  if (uri.starts_with('/')) uri.remove_prefix(1);
  std::string out = "/";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = uri.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = uri.size();
    const std::string_view segment = uri.substr(start, end - start);
    std::string bytes;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 &&
          hex_value(segment[i + 2]) >= 0) {
        bytes += static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
        i += 2;
      } else {
        bytes += segment[i];
      }
    }
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    out += bytes;
    if (last) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::optional<std::string> last_component(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
  return text::lossy_utf8(parts.back());
}

}  // namespace tovran::lsp
