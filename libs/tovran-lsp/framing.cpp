#include "tovran-lsp/framing.hpp"

#include <algorithm>
#include <cstring>

#include "tovran-work/pages.hpp"
#include "tovran-work/text.hpp"

namespace tovran::lsp {

namespace {

bool is_content_length(std::string_view name) {
  constexpr std::string_view want = "content-length";
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
  value = text::trim(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool FrameReader::fill() {
  if (eof_ || failed_) return false;
  start_ = end_ = 0;
  const ssize_t n = source_(buffer_, sizeof buffer_);
  if (n > 0) {
    end_ = static_cast<std::size_t>(n);
    return true;
  }
  (n < 0 ? failed_ : eof_) = true;
  return false;
}

FrameReader::Line FrameReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (start_ == end_ && !fill()) {
      if (failed_) return Line::error;
      return line.empty() ? Line::end : Line::ok;  // a last line without LF counts as a line
    }
    const char* from = buffer_ + start_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - from) + 1 : end_ - start_;
    if (line.size() + take > MAX_HEADER_LINE) return Line::error;
    line.append(from, take);
    start_ += take;
    if (lf) return Line::ok;
  }
}

bool FrameReader::read_body(uint64_t length, std::string& body) {
  // Sized once from the declared length (bounded by MAX_BODY) and read into without filling it
  // first: pages the server never writes stay untouched, and a large reply costs one pass over
  // its bytes instead of a fill of every growing window.
  const std::size_t size = static_cast<std::size_t>(length);
  std::size_t got = 0;
  body.clear();
  body.resize_and_overwrite(size, [&](char* data, std::size_t) {
    if (size >= huge_buffer_bytes) back_with_huge_pages(data, size);
    got = std::min(size, end_ - start_);
    std::memcpy(data, buffer_ + start_, got);
    start_ += got;
    while (got < size && !eof_ && !failed_) {
      const ssize_t n = source_(data + got, size - got);
      if (n <= 0) {
        (n < 0 ? failed_ : eof_) = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  return got == size;
}

FrameReader::Result FrameReader::next(std::string& body) {
  std::optional<uint64_t> length;
  std::string line;
  bool first = true;
  for (;;) {
    switch (read_line(line)) {
      case Line::error: return Result::error;
      case Line::end: return first ? Result::end : Result::error;
      case Line::ok: break;
    }
    first = false;
    if (!text::is_valid_utf8(line)) return Result::error;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!is_content_length(std::string_view(line).substr(0, colon))) continue;
    length = parse_content_length(std::string_view(line).substr(colon + 1));
    if (!length || *length > MAX_BODY) return Result::error;
  }
  if (!length) return Result::error;
  if (!read_body(*length, body)) return Result::error;
  return Result::body;
}

}  // namespace tovran::lsp
