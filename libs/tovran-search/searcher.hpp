#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tovran-search/pattern.hpp"

namespace tovran::search {

// Receives the lines that may match, with their number (from 1) and their bytes, terminator
// included; answers whether to go on with the file.
class LineSink {
 public:
  virtual bool line(std::uint64_t number, std::string_view bytes) = 0;

 protected:
  ~LineSink() = default;
};

// Reads a file or bytes in memory as a stream of blocks and hands its lines to a sink, one
// instance per worker thread. A UTF-8 byte-order mark is dropped and UTF-16 with a mark is
// transcoded first; a block holding a NUL byte ends the file (the lines before it stand).
//
// With a prefilter (a matcher whose matches never cross a line and agree line by line with the
// sink's own test, as an escaped literal does), valid UTF-8 stretches are searched whole and only
// lines holding a hit reach the sink; otherwise every line does.
class LineSearcher {
 public:
  static constexpr std::size_t BLOCK = 64 * 1024;

  explicit LineSearcher(Matcher* prefilter = nullptr) : prefilter_(prefilter) {}

  void search_bytes(std::string_view bytes, LineSink& sink);
  // False when the file cannot be opened or read (links are not followed).
  bool search_file(const char* path, LineSink& sink);

 private:
  void search_decoded(std::string_view text, LineSink& sink);
  // Lines [begin, end) of `text`, all complete but possibly the last; false to stop the file.
  bool search_lines(std::string_view text, std::size_t begin, std::size_t end, std::uint64_t& line, LineSink& sink);

  Matcher* prefilter_;
  std::string file_;       // bytes read from a file
  std::string transcoded_; // UTF-16 turned into UTF-8
};

// The bytes after byte-order-mark handling: UTF-8 mark dropped, UTF-16 (with a mark) as UTF-8
// written into `out`; anything else unchanged.
std::string_view decode_marked(std::string_view bytes, std::string& out);

}  // namespace tovran::search
