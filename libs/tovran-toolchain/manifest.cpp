#include "tovran-toolchain/manifest.hpp"

#include <vector>

#include "tovran-work/text.hpp"

namespace tovran::toolchain::manifest {
namespace {

// Lines cut at "\n" with one "\r" before it removed; no empty line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (cut != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

bool starts_with_white_space(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  return text::is_white_space(text::next_code_point(s, pos));
}

// The text after `key` when what follows (blanks skipped) is ":" or "="; the sign is dropped.
std::optional<std::string_view> after_assignment(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = text::trim_start(line.substr(key.size()));
  if (rest.empty() || (rest.front() != ':' && rest.front() != '=')) return std::nullopt;
  return text::trim(rest.substr(1));
}

}  // namespace

std::optional<std::string> unquote(std::string_view value) {
  if (auto hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
  value = text::trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> toml_string(std::string_view text_, std::string_view table, std::string_view key) {
  const std::string header = "[" + std::string(table) + "]";
  bool inside = false;
  for (std::string_view raw : lines_of(text_)) {
    std::string_view line = text::trim(raw);
    if (!line.empty() && line.front() == '[') {
      inside = line == header;
      continue;
    }
    if (!inside) continue;
    if (auto value = after_assignment(line, key)) return unquote(*value);
  }
  return std::nullopt;
}

bool toml_has_table(std::string_view text_, std::string_view table) {
  const std::string header = "[" + std::string(table) + "]";
  for (std::string_view raw : lines_of(text_))
    if (text::trim(raw) == header) return true;
  return false;
}

std::optional<std::string> leading_word(std::string_view text_, std::string_view prefix) {
  for (std::string_view raw : lines_of(text_)) {
    std::string_view line = text::trim(raw);
    if (!line.starts_with(prefix) || line.size() <= prefix.size()) continue;
    std::string_view rest = line.substr(prefix.size());
    if (!starts_with_white_space(rest)) continue;
    rest = text::trim_start(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
      std::size_t next = end;
      if (text::is_white_space(text::next_code_point(rest, next))) break;
      end = next;
    }
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

std::optional<std::string> yaml_top_level(std::string_view text_, std::string_view key) {
  for (std::string_view line : lines_of(text_)) {
    if (line.empty() || starts_with_white_space(line) || line.front() == '#') continue;
    if (!line.starts_with(key)) continue;
    std::string_view rest = text::trim_start(line.substr(key.size()));
    if (rest.empty()) continue;
    if (rest.front() == ':' || rest.front() == '=') return unquote(text::trim(rest.substr(1)));
  }
  return std::nullopt;
}

bool yaml_has_top_level_key(std::string_view text_, std::string_view key) {
  const std::string wanted = std::string(key) + ":";
  for (std::string_view line : lines_of(text_)) {
    if (line.empty() || starts_with_white_space(line)) continue;
    if (text::trim_end(line) == wanted) return true;
  }
  return false;
}

}  // namespace tovran::toolchain::manifest
