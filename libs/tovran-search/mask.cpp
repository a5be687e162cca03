#include "tovran-search/mask.hpp"

#include <string>

#include "tovran-work/text.hpp"

namespace tovran::search {

namespace {

bool glob_matches(const Glob& glob, std::string_view relative, std::string_view name) {
  return glob.regex.matches(glob.has_slash ? relative : name);
}

void add_piece(Mask& mask, std::string_view piece) {
  piece = text::trim(piece);
  if (piece.empty()) return;
  const bool exclusion = piece.front() == '!';
  if (exclusion) piece.remove_prefix(1);
  auto glob = compile_glob(piece);
  if (!glob) return;
  (exclusion ? mask.exclude : mask.include).push_back(std::move(*glob));
}

}  // namespace

std::optional<Glob> compile_glob(std::string_view text) {
  const bool has_slash = text.find('/') != std::string_view::npos;
  std::string pattern = "(?i)^";
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      if (i + 2 < text.size() && text[i + 2] == '/') {
        pattern += "(?:.*/)?";
        i += 3;
      } else {
        pattern += ".*";
        i += 2;
      }
      continue;
    }
    switch (c) {
      case '*': pattern += has_slash ? "[^/]*" : ".*"; break;
      case '?': pattern += "."; break;
      case '{': pattern += "(?:"; break;
      case '}': pattern += ")"; break;
      case ',': pattern += "|"; break;
      default: pattern += escape_literal(text.substr(i, 1)); break;
    }
    ++i;
  }
  pattern += "$";
  auto compiled = Pattern::compile(pattern, false);
  if (auto* p = std::get_if<Pattern>(&compiled)) return Glob{std::move(*p), has_slash};
  return std::nullopt;
}

Mask Mask::compile(std::string_view text) {
  Mask mask;
  int depth = 0;
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      add_piece(mask, text.substr(piece_start, i - piece_start));
      piece_start = i + 1;
    }
  }
  add_piece(mask, text.substr(piece_start));
  return mask;
}

bool Mask::accepts(std::string_view relative, std::string_view name) const {
  for (const auto& glob : exclude)
    if (glob_matches(glob, relative, name)) return false;
  if (include.empty()) return true;
  for (const auto& glob : include)
    if (glob_matches(glob, relative, name)) return true;
  return false;
}

}  // namespace tovran::search
