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

FrameReader::Fill FrameReader::fill() {
  if (eof_ || failed_) return Fill::none;
  start_ = end_ = 0;
  const ssize_t n = source_(buffer_, sizeof buffer_);
  if (n > 0) {
    end_ = static_cast<std::size_t>(n);
    return Fill::ok;
  }
  if (n == NOTHING_YET) return Fill::waiting;
  (n < 0 ? failed_ : eof_) = true;
  return Fill::none;
}

FrameReader::Line FrameReader::read_line() {
  for (;;) {
    if (start_ == end_) {
      switch (fill()) {
        case Fill::ok: break;
        case Fill::waiting: return Line::waiting;
        case Fill::none:
          if (failed_) return Line::error;
          return line_.empty() ? Line::end : Line::ok;  // a last line without LF counts as a line
      }
    }
    const char* from = buffer_ + start_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - from) + 1 : end_ - start_;
    if (line_.size() + take > MAX_HEADER_LINE) return Line::error;
    line_.append(from, take);
    start_ += take;
    if (lf) return Line::ok;
  }
}

FrameReader::Result FrameReader::read_body(std::string& body) {
  // Sized once from the declared length (bounded by MAX_BODY) and read into without filling it
  // first: pages the server never writes stay untouched, and a large reply costs one pass over
  // its bytes instead of a fill of every growing window. The string's size is what has come so
  // far, so a read that stops for want of bytes keeps it for the next call.
  const std::size_t size = static_cast<std::size_t>(*length_);
  if (body_.capacity() < size) {
    body_ = std::string();
    body_.reserve(size);
    if (size >= huge_buffer_bytes) back_with_huge_pages(body_.data(), size);
  }
  bool waiting = false;
  body_.resize_and_overwrite(size, [&](char* data, std::size_t) {
    std::size_t got = body_.size();
    const std::size_t buffered = std::min(size - got, end_ - start_);
    std::memcpy(data + got, buffer_ + start_, buffered);
    start_ += buffered;
    got += buffered;
    while (got < size && !eof_ && !failed_) {
      const ssize_t n = source_(data + got, size - got);
      if (n == NOTHING_YET) {
        waiting = true;
        break;
      }
      if (n <= 0) {
        (n < 0 ? failed_ : eof_) = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (body_.size() < size) return waiting ? Result::waiting : broke();
  body = std::move(body_);
  body_ = std::string();
  length_.reset();
  in_body_ = false;
  return Result::body;
}

FrameReader::Result FrameReader::next(std::string& body, std::size_t large) {
  if (broken_) return Result::error;
  if (!in_body_) {
    for (;;) {
      switch (read_line()) {
        case Line::error: return broke();
        case Line::waiting: return Result::waiting;
        case Line::end:
          if (!began_) return Result::end;
          return broke();
        case Line::ok: break;
      }
      began_ = true;
      std::string line = std::move(line_);
      line_.clear();
      if (!text::is_valid_utf8(line)) return broke();
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (!is_content_length(std::string_view(line).substr(0, colon))) continue;
      length_ = parse_content_length(std::string_view(line).substr(colon + 1));
      if (!length_ || *length_ > MAX_BODY) return broke();
    }
    began_ = false;
    if (!length_) return broke();
    in_body_ = true;
    body_.clear();
    if (*length_ >= large) return Result::large;
  }
  return read_body(body);
}

}  // namespace tovran::lsp
