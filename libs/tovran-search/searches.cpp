#include "tovran-search/searches.hpp"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tovran-search/blocks.hpp"
#include "tovran-search/give_way.hpp"
#include "tovran-search/holder.hpp"
#include "tovran-search/utf8.hpp"
#include "tovran-work/names.hpp"
#include "tovran-work/text.hpp"

namespace tovran::search {

namespace {

void put_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run of bytes that need no escape, appended at once
  for (std::size_t i = 0; i < s.size(); ++i) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none is a control byte, a quote or a backslash.
    while (s.size() - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      if (_mm_movemask_epi8(_mm_or_si128(control, special)) != 0) break;
      i += 16;
    }
    if (i >= s.size()) break;
#endif
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
  }
  out.append(s.substr(plain));
}

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  put_escaped(out, s);
  out.push_back('"');
}

// A name's bytes that are not UTF-8 go as the escapes JSON.parse reads as their shown surrogates.
void put_name(std::string& out, std::string_view bytes) {
  if (utf8::valid(bytes)) return put_string(out, bytes);
  out.push_back('"');
  text::split_shown(
      text::name_text(bytes), [&](std::string_view piece) { put_escaped(out, piece); },
      [&](unsigned char b) { text::append_json_shown_byte(out, b); });
  out.push_back('"');
}

void put_number(std::string& out, std::uint64_t n) {
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(n));
  out.append(digits, end);
}

void put_member(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

}  // namespace

TextSearchOutcome warm_search_text(const Roots& roots, const TextSearchOptions& options, const Cancel& cancel) {
  // Counted before a build may start, so that the build finds this search running from its outset.
  const SearchRunning running;
  const auto lookup = index_for(roots, options.respect_ignore, true);
  if (lookup.kind == Lookup::Kind::walk) return search_text(roots, options, cancel);
  std::shared_ptr<const Narrowing> offered;
  {
    std::lock_guard lock(NARROWING->mutex);
    offered = NARROWING->value;
  }
  TextSearchOutcome outcome;
  std::shared_ptr<const Narrowing> narrowing;
  if (lookup.kind == Lookup::Kind::check) {
    auto checked = lookup.index->search_text_checking(options, offered, lookup.touched, cancel);
    settle(lookup, checked.seen);
    index::spare_seen().give_back(std::move(checked.seen));
    outcome = std::move(checked.outcome);
    narrowing = std::move(checked.narrowing);
  } else {
    std::tie(outcome, narrowing) = lookup.index->search_text(options, offered, cancel);
  }
  if (narrowing) {
    std::lock_guard lock(NARROWING->mutex);
    NARROWING->value = std::move(narrowing);
  }
  return outcome;
}

std::vector<FileMatch> warm_search_files(const Roots& roots, std::string_view query, std::size_t limit,
                                         const Cancel& cancel) {
  const auto lookup = index_for(roots, false);
  if (lookup.kind == Lookup::Kind::use) return lookup.index->search_files(query, limit);
  return search_files(roots, query, limit, cancel);
}

std::vector<std::vector<FileMatch>> warm_find_named(const Roots& roots, std::vector<std::string> names,
                                                    std::size_t limit) {
  if (names.size() > MAX_NAMES) names.resize(MAX_NAMES);
  const Cancel never;  // an exact-name lookup is never cancelled
  const auto lookup = index_for(roots, false);
  if (lookup.kind == Lookup::Kind::use) return lookup.index->find_named(names, limit);
  return find_named(roots, names, limit, never);
}

void give_back_json(std::string&& text) { spare_text().give_back(std::move(text)); }

std::string outcome_json(const TextSearchOutcome& outcome) {
  std::string out = spare_text().take();
  out.reserve(256 + outcome.match_count * 96);
  out += "{\"results\":[";
  for (std::size_t i = 0; i < outcome.results.size(); ++i) {
    const auto& r = outcome.results[i];
    if (i) out.push_back(',');
    put_member(out += '{', "path", true);
    const std::string& path = r.path.native();
    put_name(out, path);
    put_member(out, "name");
    put_name(out, utf8::name_bytes(path, r.name));
    put_member(out, "relative");
    put_name(out, utf8::relative_bytes(path, r.relative));
    put_member(out, "matches");
    out.push_back('[');
    // Written in as few appends as the members allow: a many-match outcome spends its time here.
    for (std::size_t j = 0; j < r.matches.size(); ++j) {
      const auto& m = r.matches[j];
      out += j ? ",{\"line\":" : "{\"line\":";
      put_number(out, m.line);
      out += ",\"column\":";
      put_number(out, m.column);
      out += ",\"length\":";
      put_number(out, m.length);
      out += ",\"text\":";
      put_string(out, m.text);
      out += ",\"start\":";
      put_number(out, m.start);
      out.push_back('}');
    }
    out += "]}";
  }
  out.push_back(']');
  put_member(out, "fileCount");
  put_number(out, outcome.file_count);
  put_member(out, "matchCount");
  put_number(out, outcome.match_count);
  put_member(out, "filesScanned");
  put_number(out, outcome.files_scanned);
  put_member(out, "truncated");
  out += outcome.truncated ? "true" : "false";
  if (outcome.error) {
    put_member(out, "error");
    put_string(out, *outcome.error);
  }
  put_member(out, "elapsedMs");
  if (std::isfinite(outcome.elapsed_ms)) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, outcome.elapsed_ms);
    out.append(buffer, end);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

}  // namespace tovran::search
