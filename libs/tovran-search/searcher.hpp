#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct stat;

#include "tovran-search/blocks.hpp"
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

// What a searcher would otherwise find out about text on every search: where its first NUL is
// and whether it is all valid UTF-8. Worth keeping for text searched again and again.
struct TextFacts {
  std::size_t first_nul = std::string_view::npos;
  bool valid_utf8 = false;
};

// The facts of text after byte-order-mark handling of a UTF-8 mark (see decode_marked).
TextFacts facts_of(std::string_view text);

// Reads a file or bytes in memory as a stream of blocks and hands its lines to a sink, one
// instance per worker thread. A UTF-8 byte-order mark is dropped and UTF-16 with a mark is
// transcoded first; a block holding a NUL byte ends the file (the lines before it stand).
//
// With a prefilter (a matcher whose matches never cross a line and that has a hit in every line
// the sink's own test matches, as an escaped literal has), valid UTF-8 stretches are searched
// whole and only lines holding a hit reach the sink; otherwise every line does.
class LineSearcher {
 public:
  static constexpr std::size_t BLOCK = 64 * 1024;

  explicit LineSearcher(Matcher* prefilter = nullptr) : prefilter_(prefilter) {}

  // `facts`, when given, are those of the bytes after a UTF-8 mark is dropped.
  void search_bytes(std::string_view bytes, LineSink& sink, const TextFacts* facts = nullptr);
  // A file opened for reading (non-blocking, so a FIFO cannot hang the worker); false when it is
  // not a regular file or cannot be read. The descriptor stays the caller's; `known` is its
  // metadata when the caller has read it already.
  bool search_file(int fd, LineSink& sink, const struct stat* known = nullptr);

 private:
  // A line start and its number.
  struct Cursor {
    std::size_t pos;
    std::uint64_t line;
  };
  void search_decoded(std::string_view text, LineSink& sink, const TextFacts* facts);
  // The lines of [from, to) holding a prefilter hit; false to stop the file.
  bool search_hits(std::string_view text, std::size_t from, std::size_t to, Cursor& cursor, LineSink& sink);
  // Every line from `from` on.
  bool search_every_line(std::string_view text, Cursor& cursor, LineSink& sink, std::size_t from = 0);
  static std::uint64_t count_lines(std::string_view text);

  Matcher* prefilter_;
  MappedBuffer file_;      // bytes read from a file
  std::string transcoded_; // UTF-16 turned into UTF-8
};

// The bytes after byte-order-mark handling: UTF-8 mark dropped, UTF-16 (with a mark) as UTF-8
// written into `out`; anything else unchanged.
std::string_view decode_marked(std::string_view bytes, std::string& out);

}  // namespace tovran::search
