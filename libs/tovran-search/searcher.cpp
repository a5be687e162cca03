#include "tovran-search/searcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void LineSearcher::search_bytes(std::string_view bytes, LineSink& sink) {
  search_decoded(decode_marked(bytes, transcoded_), sink);
}

bool LineSearcher::search_file(const char* path, LineSink& sink) {
  // O_NONBLOCK: a file swapped for a FIFO since it was listed must not hang the worker.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  file_.resize(std::max<std::size_t>(BLOCK, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t have = 0;
  bool ok = true;
  bool utf16 = false;
  for (;;) {
    if (have == file_.size()) file_.resize(file_.size() * 2);
    const ssize_t n = ::read(fd, file_.data() + have, std::min(BLOCK, file_.size() - have));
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
  }
  ::close(fd);
  if (!ok) return false;
  search_bytes(std::string_view(file_.data(), have), sink);
  return true;
}

void LineSearcher::search_decoded(std::string_view text, LineSink& sink) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t block = 0; block < text.size(); block += BLOCK) {
    const std::size_t block_end = std::min(text.size(), block + BLOCK);
    const std::string_view chunk = text.substr(block, block_end - block);
    if (std::memchr(chunk.data(), 0, chunk.size())) return;
    const auto last_lf = chunk.rfind('\n');
    if (last_lf == std::string_view::npos || block + last_lf < line_start) continue;
    const std::size_t end = block + last_lf + 1;
    if (!search_lines(text, line_start, end, line, sink)) return;
    line_start = end;
  }
  if (line_start < text.size()) search_lines(text, line_start, text.size(), line, sink);
}

bool LineSearcher::search_lines(std::string_view text, std::size_t begin, std::size_t end, std::uint64_t& line,
                                LineSink& sink) {
  const std::string_view region = text.substr(begin, end - begin);
  auto line_end = [&](std::size_t from) {
    const auto lf = region.find('\n', from);
    return lf == std::string_view::npos ? region.size() : lf + 1;
  };
  if (prefilter_ && utf8::valid(region)) {
    std::size_t pos = 0;  // start of the next line not yet looked at
    while (pos < region.size()) {
      const auto hit = prefilter_->find(region, pos);
      if (!hit) break;
      std::size_t start = pos;
      if (hit->start > pos) {
        const auto lf = region.rfind('\n', hit->start - 1);
        if (lf != std::string_view::npos && lf >= pos) start = lf + 1;
      }
      line += static_cast<std::uint64_t>(std::count(region.begin() + static_cast<std::ptrdiff_t>(pos),
                                                    region.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
      const auto stop = line_end(start);
      if (!sink.line(line, region.substr(start, stop - start))) return false;
      ++line;
      pos = stop;
    }
    if (pos < region.size())
      line += static_cast<std::uint64_t>(
          std::count(region.begin() + static_cast<std::ptrdiff_t>(pos), region.end(), '\n'));
    // `line` counts the line after the region's last terminator; a region without a final one
    // is the file's last line and needs no further numbering.
    return true;
  }
  for (std::size_t pos = 0; pos < region.size();) {
    const auto stop = line_end(pos);
    if (!sink.line(line, region.substr(pos, stop - pos))) return false;
    ++line;
    pos = stop;
  }
  return true;
}

}  // namespace tovran::search
