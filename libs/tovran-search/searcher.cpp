#include "tovran-search/searcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "tovran-search/utf8.hpp"
#include "tovran-work/text.hpp"

namespace tovran::search {

namespace {

bool utf16_mark(std::string_view b) {
  return b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'));
}

void transcode_utf16(std::string_view bytes, bool little, std::string& out) {
  out.clear();
  out.reserve(bytes.size() * 3 / 2);
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : u);
  }
  if (i < bytes.size()) text::append_utf8(out, 0xFFFD);  // a lone trailing byte
}

}  // namespace

std::string_view decode_marked(std::string_view bytes, std::string& out) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (utf16_mark(bytes)) {
    transcode_utf16(bytes.substr(2), bytes[0] == '\xFF', out);
    return out;
  }
  return bytes;
}

void LineSearcher::search_bytes(std::string_view bytes, LineSink& sink, const TextFacts* facts) {
  const auto text = decode_marked(bytes, transcoded_);
  // Facts are about the bytes as given; transcoded text has its own.
  search_decoded(text, sink, utf16_mark(bytes) ? nullptr : facts);
}

bool LineSearcher::search_file(int fd, LineSink& sink, const struct stat* known) {
  struct stat own;
  if (fd < 0) return false;
  if (!known) {
    if (::fstat(fd, &own) != 0) return false;
    known = &own;
  }
  if (!S_ISREG(known->st_mode)) return false;
  const auto size = static_cast<std::size_t>(known->st_size);
  // The buffer only grows: it is kept for the worker's next file.
  if (!file_.grow(std::max<std::size_t>(BLOCK, size + 1))) return false;
  std::size_t have = 0;
  bool ok = true;
  bool utf16 = false;
  for (;;) {
    if (have == file_.size() && !file_.grow(file_.size() * 2)) return false;
    // The first block alone, so that a binary file is left after it; then everything left in
    // one read, with room for one byte more to see a file that grew since its size was read.
    const std::size_t asked = have == 0 ? BLOCK : file_.size() - have;
    const ssize_t n = ::read(fd, file_.data() + have, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    const std::string_view fresh(file_.data() + have, static_cast<std::size_t>(n));
    if (have == 0) utf16 = utf16_mark(fresh);
    have += static_cast<std::size_t>(n);
    // Past the block holding the first NUL nothing is searched, so there is no need to read on.
    if (!utf16 && fresh.find('\0') != std::string_view::npos) break;
    // A short read that brings the file to its known size is its end: no read is spent on
    // hearing so.
    if (static_cast<std::size_t>(n) < asked && have == size) break;
  }
  if (!ok) return false;
  search_bytes(std::string_view(file_.data(), have), sink);
  return true;
}

TextFacts facts_of(std::string_view text) {
  const void* nul = std::memchr(text.data(), 0, text.size());
  return TextFacts{nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()) : std::string_view::npos,
                   utf8::valid(text)};
}

void LineSearcher::search_decoded(std::string_view text, LineSink& sink, const TextFacts* known) {
  // What is searched: everything, or with a NUL only the lines that end before its block.
  const void* nul_at = known ? nullptr : std::memchr(text.data(), 0, text.size());
  const std::size_t nul = known ? known->first_nul
                                : (nul_at ? static_cast<std::size_t>(static_cast<const char*>(nul_at) - text.data())
                                          : std::string_view::npos);
  std::size_t end = text.size();
  if (nul != std::string_view::npos) {
    const std::size_t block_start = nul / BLOCK * BLOCK;
    const auto lf = block_start == 0 ? std::string_view::npos : text.rfind('\n', block_start - 1);
    end = lf == std::string_view::npos ? 0 : lf + 1;
  }
  const std::string_view searched = text.substr(0, end);
  Cursor cursor{0, 1};
  if (!prefilter_) {
    search_every_line(searched, cursor, sink);
    return;
  }
  const bool valid = (known && known->valid_utf8) || utf8::valid(searched);
  if (valid) {
    search_hits(searched, 0, searched.size(), cursor, sink);
    return;
  }
  // Some bytes are not UTF-8: the whole-text shortcut only serves the stretches that are.
  for (std::size_t from = 0; from < searched.size();) {
    auto to = std::min(searched.size(), from + BLOCK);
    if (to < searched.size()) {
      const auto lf = searched.rfind('\n', to - 1);
      to = lf == std::string_view::npos || lf < from ? searched.size() : lf + 1;
    }
    const auto stretch = searched.substr(from, to - from);
    const bool go_on = utf8::valid(stretch) ? search_hits(searched, from, to, cursor, sink)
                                            : search_every_line(searched.substr(0, to), cursor, sink, from);
    if (!go_on) return;
    from = to;
  }
}

bool LineSearcher::search_hits(std::string_view text, std::size_t from, std::size_t to, Cursor& cursor,
                               LineSink& sink) {
  // Only [from, to) is known to be valid UTF-8; it starts at a line start, so the engine sees the
  // same boundaries there as in the line itself.
  const std::string_view region = text.substr(from, to - from);
  std::size_t pos = 0;  // a line start within the region
  while (pos < region.size()) {
    const auto hit = prefilter_->find(region, pos);
    if (!hit) {
      if (!prefilter_->gave_up()) break;
      // Too costly over the whole stretch: the sink tests the remaining lines one by one.
      return search_every_line(text.substr(0, to), cursor, sink, from + pos);
    }
    std::size_t start = pos;
    if (hit->start > pos) {
      const auto lf = region.rfind('\n', hit->start - 1);
      if (lf != std::string_view::npos && lf >= pos) start = lf + 1;
    }
    // Line feeds are counted only up to hits: most text holds none and is never counted.
    cursor.line += count_lines(text.substr(cursor.pos, from + start - cursor.pos));
    const auto lf = region.find('\n', start);
    const std::size_t stop = lf == std::string_view::npos ? region.size() : lf + 1;
    if (!sink.line(cursor.line, region.substr(start, stop - start))) return false;
    cursor = Cursor{from + stop, cursor.line + 1};
    pos = stop;
  }
  return true;
}

bool LineSearcher::search_every_line(std::string_view text, Cursor& cursor, LineSink& sink, std::size_t from) {
  cursor.line += count_lines(text.substr(cursor.pos, from - cursor.pos));
  cursor.pos = from;
  while (cursor.pos < text.size()) {
    const auto lf = text.find('\n', cursor.pos);
    const std::size_t stop = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!sink.line(cursor.line, text.substr(cursor.pos, stop - cursor.pos))) return false;
    cursor = Cursor{stop, cursor.line + 1};
  }
  return true;
}

std::uint64_t LineSearcher::count_lines(std::string_view text) {
  // Counted 16 bytes at a time: a many-match search counts the lines before every hit, and one
  // memchr call per line of source text cost it a tenth of its time.
  const char* p = text.data();
  const char* const e = p + text.size();
  std::uint64_t n = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (e - p >= 16) {
    // Per-byte counters, summed before any of them can pass 255.
    __m128i counts = _mm_setzero_si128();
    const char* const stop = p + std::min<std::ptrdiff_t>((e - p) / 16, 255) * 16;
    for (; p < stop; p += 16)
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; p < e; ++p) n += *p == '\n';
  return n;
}

}  // namespace tovran::search
