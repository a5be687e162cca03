#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovran::lsp {

// Bounds the protocol leaves open: a longer header line or a larger declared body is a
// framing error rather than an allocation the server chooses.
inline constexpr std::size_t MAX_HEADER_LINE = 64 * 1024;
inline constexpr uint64_t MAX_BODY = 256ull * 1024 * 1024;

// The value of a "Content-Length" line: digits with one optional "+", white space around them;
// nothing when it is not such a number or does not fit 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view value);

// Reads base-protocol frames (a header block, an empty line, a body of the declared length)
// from a byte source. A source that has nothing at the moment (a non-blocking pipe) makes `next`
// give `waiting`; the frame read so far is kept, and the next call goes on where this one stopped.
class FrameReader {
 public:
  // Fills the buffer and gives the count read: 0 at end of stream, NOTHING_YET when no byte is
  // there now, another negative count on a read error.
  using Source = std::function<ssize_t(char* buffer, std::size_t size)>;
  static constexpr ssize_t NOTHING_YET = -2;
  enum class Result { body, end, error, waiting, large };

  explicit FrameReader(Source source) : source_(std::move(source)) {}

  // The next frame's body into `body`; `end` when the stream ended before a header line began.
  // A body of `large` bytes or more gives `large` once its header is read, before any of it is;
  // the next call reads it. Once it has given `error`, it gives nothing else.
  Result next(std::string& body, std::size_t large = SIZE_MAX);

  // Between the header and the end of a body.
  bool in_body() const { return length_.has_value() && in_body_; }

 private:
  enum class Line { ok, end, error, waiting };
  enum class Fill { ok, none, waiting };
  Line read_line();
  Result read_body(std::string& body);
  Fill fill();
  Result broke() {
    broken_ = true;
    return Result::error;
  }

  Source source_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool broken_ = false;
  // The frame under way.
  std::string line_;
  bool began_ = false;  // a header line began
  std::optional<uint64_t> length_;
  bool in_body_ = false;
  std::string body_;
};

}  // namespace tovran::lsp
