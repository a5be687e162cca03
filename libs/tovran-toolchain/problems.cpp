#include "tovran-toolchain/problems.hpp"

#include <algorithm>

#include "tovran-work/text.hpp"

namespace tovran::toolchain {
namespace {

constexpr auto npos = std::string_view::npos;

// One or more ASCII digits, optionally after a single "+", fitting in 32 bits.
std::optional<std::uint32_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// "file:line:column" split at the last two colons; the file part may hold colons itself.
std::optional<Raw> location(std::string_view s) {
  auto c2 = s.rfind(':');
  if (c2 == npos || c2 == 0) return std::nullopt;
  auto c1 = s.rfind(':', c2 - 1);
  if (c1 == npos) return std::nullopt;
  auto line = number(s.substr(c1 + 1, c2 - c1 - 1));
  auto column = number(s.substr(c2 + 1));
  if (!line || !column) return std::nullopt;
  Raw r;
  r.file = std::string(s.substr(0, c1));
  r.line = *line;
  r.column = *column;
  return r;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::optional<Raw> kotlin(std::string_view line) {
  auto colon = line.find(": ");
  if (colon != 1) return std::nullopt;
  Severity severity;
  switch (line[0]) {
    case 'e': severity = Severity::error; break;
    case 'w': severity = Severity::warning; break;
    case 'i': severity = Severity::info; break;
    default: return std::nullopt;
  }
  std::string_view rest = line.substr(3);
  if (rest.size() >= 7 && rest.starts_with("file://")) {
    rest.remove_prefix(7);
    auto space = rest.find(' ');
    if (space == npos) return std::nullopt;
    auto r = location(rest.substr(0, space));
    if (!r) return std::nullopt;
    r->severity = severity;
    r->message = trimmed(rest.substr(space + 1));
    return r;
  }
  auto open = rest.find(": (");
  if (open == npos) return std::nullopt;
  std::string_view after = rest.substr(open + 3);
  auto close = after.find("): ");
  if (close == npos) return std::nullopt;
  std::string_view position = after.substr(0, close);
  auto comma = position.find(',');
  if (comma == npos) return std::nullopt;
  auto l = number(text::trim(position.substr(0, comma)));
  auto c = number(text::trim(position.substr(comma + 1)));
  if (!l || !c) return std::nullopt;
  return Raw{std::string(rest.substr(0, open)), *l, *c, severity, trimmed(after.substr(close + 3))};
}

}  // namespace

std::optional<Raw> match_gradle(std::string_view line) {
  if (auto r = kotlin(line)) return r;
  static constexpr std::pair<std::string_view, Severity> patterns[] = {
      {": error: ", Severity::error}, {": warning: ", Severity::warning}, {": note: ", Severity::info}};
  for (const auto& [pattern, severity] : patterns) {
    auto at = line.find(pattern);
    if (at == npos) continue;
    std::string_view before = line.substr(0, at);
    auto colon = before.rfind(':');
    if (colon == npos) return std::nullopt;
    auto number_text = text::trim(before.substr(colon + 1));
    auto l = number(number_text);
    if (!l) return std::nullopt;
    if (colon == 0) continue;
    return Raw{std::string(before.substr(0, colon)), *l, 1, severity, trimmed(line.substr(at + pattern.size()))};
  }
  return std::nullopt;
}

std::optional<Raw> match_tsc(std::string_view line) {
  Severity severity = Severity::error;
  std::string_view pattern = "): error ";
  auto at = line.find(pattern);
  if (at == npos) {
    pattern = "): warning ";
    severity = Severity::warning;
    at = line.find(pattern);
    if (at == npos) return std::nullopt;
  }
  auto open = line.rfind('(', at);
  if (open == npos) return std::nullopt;
  std::string_view inside = line.substr(open + 1, at - open - 1);
  auto comma = inside.find(',');
  if (comma == npos) return std::nullopt;
  auto l = number(text::trim(inside.substr(0, comma)));
  auto c = number(text::trim(inside.substr(comma + 1)));
  if (!l || !c) return std::nullopt;
  return Raw{std::string(line.substr(0, open)), *l, *c, severity, trimmed(line.substr(at + pattern.size()))};
}

std::optional<Raw> match_go(std::string_view line) {
  auto sep = line.find(": ");
  if (sep == npos) return std::nullopt;
  auto r = location(line.substr(0, sep));
  if (!r || !r->file.ends_with(".go")) return std::nullopt;
  r->severity = Severity::error;
  r->message = trimmed(line.substr(sep + 2));
  return r;
}

Problems::Problems(const std::optional<std::vector<std::string>>& matchers, std::filesystem::path root,
                   std::size_t longest_line)
    : root_(std::move(root)), longest_line_(longest_line) {
  auto has = [&](std::string_view id) {
    return !matchers || std::find(matchers->begin(), matchers->end(), id) != matchers->end();
  };
  gradle_ = has(GRADLE);
  rustc_ = has(RUSTC);
  tsc_ = has(TSC);
  go_ = has(GO);
}

std::size_t Problems::enabled_count() const { return gradle_ + rustc_ + tsc_ + go_; }

std::optional<Raw> Problems::rustc(std::string_view line, std::size_t sep, std::optional<Pending>& pending) {
  std::string_view stripped = text::trim_start(line);
  if (stripped.starts_with("--> ")) {
    if (auto r = location(stripped.substr(4))) {
      auto header = std::exchange(pending, std::nullopt);
      if (!header) return std::nullopt;
      r->severity = header->severity;
      r->message = std::move(header->message);
      return r;
    }
  }
  if (sep == npos) return std::nullopt;
  std::string_view head = line.substr(0, sep);
  std::string_view kind = head.substr(0, head.find('['));
  Severity severity;
  if (kind == "error") severity = Severity::error;
  else if (kind == "warning") severity = Severity::warning;
  else if (kind == "note") severity = Severity::info;
  else return std::nullopt;
  pending = Pending{severity, trimmed(line.substr(sep + 2))};
  return std::nullopt;
}

std::optional<Raw> Problems::match_line(std::string_view line, Open& open, std::string_view& source) {
  // Every format but rustc's location line holds ": ", so most build chatter is passed over after
  // one search.
  const auto sep = line.find(": ");
  if (rustc_) {
    if (auto r = rustc(line, sep, open.pending)) return source = RUSTC, r;
  }
  if (sep == npos) return std::nullopt;
  if (gradle_) {
    if (auto r = match_gradle(line)) return source = GRADLE, r;
  }
  if (tsc_) {
    if (auto r = match_tsc(line)) return source = TSC, r;
  }
  if (go_) {
    if (auto r = match_go(line)) return source = GO, r;
  }
  return std::nullopt;
}

std::vector<Diagnostic> Problems::feed(std::string_view chunk, std::size_t stream) {
  std::vector<Diagnostic> out;
  if (enabled_count() == 0 || seen_.size() >= MAX_DIAGNOSTICS) return out;
  Open& open = streams_[std::min(stream, STREAMS - 1)];
  std::string& carry = open.carry;
  // Keeps the start of a line for the next chunk, unless the line is already too long to match.
  const auto carry_on = [&](std::string_view unfinished) {
    if (open.skipping) return;
    if (carry.size() + unfinished.size() <= longest_line_) {
      carry.append(unfinished);
      return;
    }
    carry.clear();
    open.skipping = true;
  };
  const auto last = chunk.rfind('\n');
  if (last == std::string_view::npos) {
    carry_on(chunk);
    return out;
  }
  // Lines are read in place; only the line that an earlier chunk started is put together, so a
  // large chunk is never copied.
  std::string_view complete = chunk.substr(0, last + 1);
  const auto first = complete.find('\n');
  bool going = true;
  if (open.skipping || !carry.empty()) {
    // The first line began in an earlier chunk.
    if (!open.skipping && carry.size() + first <= longest_line_) {
      carry.append(complete.substr(0, first + 1));
      going = scan(carry, open, out);
    }
    complete.remove_prefix(first + 1);
    open.skipping = false;
    carry.clear();
  }
  if (going) scan(complete, open, out);
  carry_on(chunk.substr(last + 1));
  return out;
}

bool Problems::scan(std::string_view lines, Open& open, std::vector<Diagnostic>& out) {
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl + 1);
    if (line.size() > longest_line_) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view source;
    auto raw = match_line(line, open, source);
    if (!raw) continue;
    Diagnostic d = locate(root_, std::move(*raw), source);
    if (!seen_.emplace(d.file.native(), d.line, d.column, d.message).second) continue;
    out.push_back(std::move(d));
    if (seen_.size() >= MAX_DIAGNOSTICS) return false;
  }
  return true;
}

Diagnostic Problems::locate(const std::filesystem::path& root, Raw raw, std::string_view source) {
  std::filesystem::path joined{raw.file};
  if (!joined.is_absolute()) joined = root / joined;
  std::vector<std::filesystem::path> parts;
  for (const auto& part : joined) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() >= 2) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::filesystem::path file;
  for (const auto& p : parts) file /= p;
  Diagnostic d;
  d.file = std::move(file);
  d.line = std::max<std::uint32_t>(raw.line, 1);
  d.column = std::max<std::uint32_t>(raw.column, 1);
  d.severity = raw.severity;
  d.message = std::move(raw.message);
  d.source = std::string(source);
  return d;
}

}  // namespace tovran::toolchain
