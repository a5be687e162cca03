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
// from a byte source.
class FrameReader {
 public:
  // Fills the buffer and gives the count read: 0 at end of stream, negative on a read error.
  using Source = std::function<ssize_t(char* buffer, std::size_t size)>;
  enum class Result { body, end, error };

  explicit FrameReader(Source source) : source_(std::move(source)) {}

  // The next frame's body into `body`; `end` when the stream ended before a header line began.
  Result next(std::string& body);

 private:
  enum class Line { ok, end, error };
  Line read_line(std::string& line);
  bool read_body(uint64_t length, std::string& body);
  bool fill();

  Source source_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace tovran::lsp
