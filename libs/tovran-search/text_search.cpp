#include "tovran-search/text_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "tovran-search/utf8.hpp"
#include "tovran-search/words.hpp"
#include "tovran-work/text.hpp"

namespace tovran::search {

namespace {

constexpr std::size_t PREVIEW_CONTEXT = 160;
constexpr std::string_view ELLIPSIS = "\u2026";

// White_Space of the character at `pos`, and the offset after it; ASCII without a call into ICU.
bool white_space_at(std::string_view text, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  return text::is_white_space(text::next_code_point(text, pos));
}

char32_t first_char(std::string_view text) {
  std::size_t pos = 0;
  return text::next_code_point(text, pos);
}

char32_t last_char(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return text::next_code_point(text, pos);
}

// Whether [start, end) stands as a whole word at the ends that ask for it.
bool whole_word_at(std::string_view text, std::size_t start, std::size_t end, const WordEdges& edges) {
  if (edges.start && start > 0) {
    std::size_t before = start - 1;
    while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
    if (is_word_char(text::next_code_point(text, before))) return false;
  }
  if (edges.end && end < text.size()) {
    std::size_t after = end;
    if (is_word_char(text::next_code_point(text, after))) return false;
  }
  return true;
}

std::size_t back_chars(std::string_view text, std::size_t offset, std::size_t chars) {
  while (chars > 0 && offset > 0) {
    --offset;
    while (offset > 0 && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
    --chars;
  }
  return offset;
}

// Leading white space of a line, in characters and bytes.
struct Lead {
  std::size_t chars = 0;
  std::size_t bytes = 0;
};

Lead leading_white_space(std::string_view text) {
  Lead lead;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!white_space_at(text, next)) break;
    pos = next;
    ++lead.chars;
  }
  lead.bytes = pos;
  return lead;
}

TextMatch make_match(std::string_view text, const Lead& lead, std::uint64_t line, std::size_t s, std::size_t s_byte,
                     std::size_t length, std::size_t e_byte) {
  TextMatch m;
  m.line = line;
  m.column = s + 1;
  m.length = length;
  const std::size_t skip = std::min(s, lead.chars);
  const std::size_t before = s - skip;
  std::size_t begin;
  bool ellipsis = false;
  if (before > PREVIEW_CONTEXT) {
    ellipsis = true;
    begin = back_chars(text, s_byte, PREVIEW_CONTEXT);
    m.start = PREVIEW_CONTEXT + 1;
  } else {
    begin = skip == s ? s_byte : lead.bytes;
    m.start = before;
  }
  // At most start + match + context characters in all, the ellipsis included.
  const std::size_t take = m.start + length + PREVIEW_CONTEXT - (ellipsis ? 1 : 0);
  std::size_t end = std::max(utf8::advance(text, begin, take), e_byte);
  // Trailing white space goes, but never any of the match itself. Looked at from the end, so only
  // the white space itself is decoded, not the whole context.
  while (end > e_byte) {
    std::size_t last = end - 1;
    while (last > e_byte && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    std::size_t after = last;
    if (!white_space_at(text, after)) break;
    end = last;
  }
  if (ellipsis) m.text = ELLIPSIS;
  m.text.append(text.substr(begin, end - begin));
  return m;
}

}  // namespace

std::string build_pattern(const TextSearchOptions& options) {
  std::string body = options.regex ? with_unicode_words(options.query) : escape_literal(options.query);
  if (!options.whole_word || options.query.empty()) return body;
  // The raw query decides, also for a pattern: one starting with "\" or "(" gets no boundary.
  // Next to a literal's own word character a boundary only asks about the other side; a
  // pattern's first or last character is not known, so it gets the full boundary.
  const std::string text = text::lossy_utf8(options.query);
  const std::string start = options.regex ? with_unicode_words("\\b") : word_starts_here();
  const std::string end = options.regex ? with_unicode_words("\\b") : word_ends_here();
  std::string pattern = is_word_char(first_char(text)) ? start : "";
  pattern += "(?:" + body + ")";
  if (is_word_char(last_char(text))) pattern += end;
  return pattern;
}

bool Collector::matched(std::uint64_t number, std::string_view bytes) {
  std::string_view text = utf8::as_text(bytes, scratch_);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::optional<Lead> lead;
  std::size_t cursor_byte = 0, cursor_char = 0;
  std::size_t in_line = 0;
  std::size_t offset = 0;
  while (offset <= text.size()) {
    const auto m = matcher_.find(text, offset);
    if (!m) {
      // The rest of this line is left unsearched, and the search says it is incomplete.
      gave_up = gave_up || matcher_.gave_up();
      break;
    }
    if (edges_ && !whole_word_at(text, m->start, m->end, *edges_)) {
      offset = utf8::next_boundary(text, m->start);
      continue;
    }
    if (m->start == m->end) {
      // Resume at the next character, not the next byte: PCRE2 refuses an offset inside one.
      offset = m->start >= text.size() ? text.size() + 1 : utf8::next_boundary(text, m->start);
      continue;
    }
    cursor_char += utf8::count(text.substr(cursor_byte, m->start - cursor_byte));
    cursor_byte = m->start;
    if (!lead) lead = leading_white_space(text);
    const std::size_t length = utf8::count(text.substr(m->start, m->end - m->start));
    matches.push_back(make_match(text, *lead, number, cursor_char, m->start, length, m->end));
    if (++in_line > MAX_MATCHES_PER_FILE) break;
    offset = m->end;
  }
  return matches.size() <= MAX_MATCHES_PER_FILE;
}

TextMatch preview(std::string_view line, std::size_t s_byte, std::size_t e_byte) {
  return make_match(line, leading_white_space(line), 1, utf8::count(line.substr(0, s_byte)), s_byte,
                    utf8::count(line.substr(s_byte, e_byte - s_byte)), e_byte);
}

std::variant<std::unique_ptr<Scan>, TextSearchOutcome> Scan::start(const TextSearchOptions& options, Cancel cancel) {
  const Instant started = now();
  if (options.query.empty()) return TextSearchOutcome{};
  auto compiled = Pattern::compile(build_pattern(options), !options.case_sensitive);
  if (auto* error = std::get_if<std::string>(&compiled)) {
    TextSearchOutcome outcome;
    outcome.error = std::move(*error);
    outcome.elapsed_ms = std::chrono::duration<double, std::milli>(now() - started).count();
    return outcome;
  }
  auto pattern = std::get<Pattern>(std::move(compiled));
  std::optional<Pattern> prefilter;
  std::optional<WordEdges> edges;
  if (!options.regex && options.whole_word) {
    // The bare literal finds candidates; their edges are tested by the collector.
    auto bare = Pattern::compile(escape_literal(options.query), !options.case_sensitive);
    if (auto* p = std::get_if<Pattern>(&bare)) {
      const std::string text = text::lossy_utf8(options.query);
      edges = WordEdges{is_word_char(first_char(text)), is_word_char(last_char(text))};
      pattern = std::move(*p);
    }
  }
  if (!options.regex || stays_within_a_line(options.query)) {
    // A line holding a match holds a match of the query alone, boundaries or not.
    if (!options.whole_word || edges) {
      prefilter = pattern;
    } else if (auto bare = Pattern::compile(with_unicode_words(options.query), !options.case_sensitive);
               auto* p = std::get_if<Pattern>(&bare)) {
      prefilter = std::move(*p);
    }
  }
  return std::make_unique<Scan>(options, std::move(cancel), std::move(pattern), std::move(prefilter), edges,
                                Mask::compile(options.file_mask), started);
}

bool Scan::should_stop() {
  // Without a limit on files nobody reads their shared count: every worker changes it at every
  // file, and reading it before each one cost a search a twentieth of its time.
  if (cancel_.is_cancelled() || file_count_.load(std::memory_order_relaxed) >= options_.max_results ||
      (files_limited() && files_scanned_.load(std::memory_order_relaxed) >= options_.max_files_scanned)) {
    truncated_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool Scan::scan(Worker& worker, const std::string& path, std::string_view name, std::string_view relative,
                const Source& source) {
  if (files_limited())
    files_scanned_.fetch_add(1, std::memory_order_relaxed);
  else
    ++worker.scanned_;
  Collector collector(worker.matcher, edges_);
  if (source.bytes) {
    worker.searcher.search_bytes(*source.bytes, collector, source.facts);
  } else if (!source.file || !worker.searcher.search_file(source.file->get(), collector, source.metadata)) {
    return true;
  }
  auto& matches = collector.matches;
  if (collector.gave_up) truncated_.store(true, std::memory_order_relaxed);
  if (matches.empty()) return true;
  if (matches.size() > MAX_MATCHES_PER_FILE) {
    matches.resize(MAX_MATCHES_PER_FILE);
    truncated_.store(true, std::memory_order_relaxed);
  }
  if (file_count_.fetch_add(1, std::memory_order_relaxed) >= options_.max_results) {
    truncated_.store(true, std::memory_order_relaxed);
    return false;
  }
  const std::uint64_t earlier = match_count_.fetch_add(matches.size(), std::memory_order_relaxed);
  if (earlier >= options_.max_matches) {
    truncated_.store(true, std::memory_order_relaxed);
    return false;
  }
  const std::uint64_t room = options_.max_matches - earlier;
  const bool cut = matches.size() > room;
  if (cut) matches.resize(room);
  worker.found_.push_back(
      TextSearchResult{std::filesystem::path(path), std::string(name), std::string(relative), std::move(matches)});
  if (cut) {
    truncated_.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
}

std::unique_ptr<Scan::Worker> Scan::worker() {
  auto worker = std::make_unique<Worker>(*this, pattern_, prefilter_);
  std::lock_guard lock(mutex_);
  workers_.push_back(worker.get());
  return worker;
}

void Scan::gather(Worker& worker) {
  std::move(worker.found_.begin(), worker.found_.end(), std::back_inserter(results_));
  worker.found_.clear();
  files_scanned_.fetch_add(std::exchange(worker.scanned_, 0), std::memory_order_relaxed);
}

Scan::Worker::~Worker() {
  std::lock_guard lock(scan_.mutex_);
  scan_.gather(*this);
  std::erase(scan_.workers_, this);
}

TextSearchOutcome Scan::finish() {
  {
    std::lock_guard lock(mutex_);
    for (auto* worker : workers_) gather(*worker);
  }
  TextSearchOutcome outcome;
  outcome.elapsed_ms = std::chrono::duration<double, std::milli>(now() - started_).count();
  outcome.files_scanned = files_scanned_.load();
  if (cancel_.is_cancelled()) {
    // A cancelled search gives nothing rather than a list that looks complete.
    outcome.truncated = true;
    return outcome;
  }
  std::stable_sort(results_.begin(), results_.end(),
                   [](const TextSearchResult& a, const TextSearchResult& b) { return a.relative < b.relative; });
  outcome.results = std::move(results_);
  outcome.file_count = outcome.results.size();
  for (const auto& r : outcome.results) outcome.match_count += r.matches.size();
  outcome.truncated = truncated_.load();
  return outcome;
}

TextSearchOutcome search_text(const Roots& roots, const TextSearchOptions& options, const Cancel& cancel) {
  auto started = Scan::start(options, cancel);
  if (auto* done = std::get_if<TextSearchOutcome>(&started)) return std::move(*done);
  Scan& scan = *std::get<std::unique_ptr<Scan>>(started);
  if (const auto w = walker(roots, options.respect_ignore)) {
    const bool whole = w->run([&]() -> Visitor {
      std::shared_ptr<Scan::Worker> worker = scan.worker();
      return [&scan, worker, name_scratch = std::string(), rel_scratch = std::string(),
              path = std::string()](const WalkEntry& e) mutable {
        if (scan.should_stop()) return Visit::stop;
        if (e.type() != FileType::file) return Visit::go_on;
        const auto name = utf8::as_text(e.name(), name_scratch);
        const auto relative = utf8::as_text(e.relative_bytes(), rel_scratch);
        if (!scan.mask().accepts(relative, name)) return Visit::go_on;
        // Through the folder the walker read: a folder swapped for a link since is not followed.
        // The size is read from the opened file, which spares a lookup of its name.
        const Fd file(e.open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
        if (!file && short_of_resources(errno)) scan.missed_part();
        struct stat opened;
        const struct stat* st = file && ::fstat(file.get(), &opened) == 0 ? &opened : nullptr;
        // A file that cannot be opened still counts as scanned when its size says it would be.
        const auto* sized = file ? st : e.metadata();
        if (!sized || sized->st_size <= 0 || static_cast<std::uint64_t>(sized->st_size) > MAX_FILE_SIZE) return Visit::go_on;
        path.assign(e.path());
        return scan.scan(*worker, path, name, relative, {.file = &file, .metadata = st}) ? Visit::go_on : Visit::stop;
      };
    });
    if (!whole) scan.missed_part();
  }
  return scan.finish();
}

}  // namespace tovran::search
