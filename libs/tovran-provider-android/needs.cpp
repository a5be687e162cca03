#include "tovran-provider-android/needs.hpp"

#include <algorithm>
#include <array>

#include "tovran-provider-android/files.hpp"
#include "tovran-provider-android/gradle.hpp"
#include "tovran-provider-android/gradle_text.hpp"
#include "tovran-provider-android/workspace.hpp"

namespace tovran::provider::android::setup {

using namespace gradle::detail;
namespace fs = std::filesystem;
constexpr auto npos = std::string_view::npos;

namespace {

constexpr std::size_t MAX_SCRIPT_FILES = 400;
constexpr unsigned MAX_SCRIPT_DEPTH = 14;

bool is_token_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

}  // namespace

std::string normalize(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_alnum(c)) out.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  return out;
}

std::string unquote(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && is_quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

KnownValues KnownValues::read(const fs::path& root) {
  KnownValues known;
  if (auto catalog = read_build_file(root / "gradle" / "libs.versions.toml")) known.add_catalog(*catalog);
  if (auto properties = read_build_file(root / "gradle.properties")) known.add_assignments(*properties);
  if (auto script = workspace::read_build_script(root)) known.add_assignments(gradle::strip_gradle_comments(*script));
  return known;
}

void KnownValues::add_catalog(std::string_view text) {
  bool versions = false;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with('[')) {
      versions = line == "[versions]";
      return;
    }
    const std::size_t eq = line.find('=');
    if (!versions || eq == npos) return;
    values_.insert_or_assign(normalize(line.substr(0, eq)), unquote(line.substr(eq + 1)));
  });
}

void KnownValues::add_assignments(std::string_view text) {
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    std::string_view key, value;
    if (line.size() > 3 && line.starts_with("set(")) {
      std::string_view rest = line.substr(4);
      while (rest.ends_with(')')) rest.remove_suffix(1);
      const std::size_t comma = rest.find(',');
      if (comma == npos) return;
      key = rest.substr(0, comma);
      value = rest.substr(comma + 1);
    } else {
      std::size_t split = line.find('=');
      if (split == npos) split = line.find(':');
      if (split == npos) return;
      key = line.substr(0, split);
      value = line.substr(split + 1);
    }
    key = text::trim(key);
    while (key.ends_with(']')) key.remove_suffix(1);
    key = text::trim(key);
    // set("compileSdk", 34) and extra["compileSdk"] = 34 name their key in quotes.
    while (!key.empty() && is_quote(key.back())) key.remove_suffix(1);
    std::size_t start = key.size();
    while (start > 0 && is_key_char(key[start - 1])) --start;
    key = key.substr(start);
    if (const std::size_t dot = key.rfind('.'); dot != npos) key = key.substr(dot + 1);
    value = text::trim(value);
    while (value.ends_with(')')) value.remove_suffix(1);
    const std::string v = unquote(value);
    if (key.empty() || v.empty()) return;
    values_.insert_or_assign(normalize(key), v);
  });
}

std::optional<std::string> KnownValues::get(std::string_view name) const {
  const auto it = values_.find(normalize(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> statements(std::string_view text, std::string_view key) {
  std::vector<std::string_view> out;
  if (key.empty()) return out;
  for (std::size_t at = text.find(key); at != npos; at = text.find(key, at + key.size())) {
    const std::size_t end = at + key.size();
    if (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == '_')) continue;
    if (end < text.size() && is_word(text[end])) continue;
    out.push_back(text.substr(end));
  }
  return out;
}

std::optional<std::string> assigned(std::string_view tail) {
  const std::size_t pos = value_start(tail, 0);
  if (pos >= tail.size() || tail[pos] == '\n' || tail[pos] == '{') return std::nullopt;
  std::string_view line = rest_of_line(tail, pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with('(')) {
    const std::size_t close = matching(line, 0, '(', ')');
    return std::string(close == npos ? line.substr(1) : line.substr(1, close - 1));
  }
  return std::string(text::trim(line.substr(0, line.find_first_of("};"))));
}

std::optional<std::string> resolve(std::string_view expression, const KnownValues& known, Evaluate evaluate) {
  const std::string_view e = text::trim(expression);
  if (auto direct = evaluate(e)) return direct;
  constexpr std::string_view CATALOG = "libs.versions.";
  if (const std::size_t at = e.find(CATALOG); at != npos) {
    std::string_view rest = e.substr(at + CATALOG.size());
    rest = rest.substr(0, rest.find(CATALOG));
    rest = rest.substr(0, rest.find(".get"));
    std::size_t n = 0;
    while (n < rest.size() && is_key_char(rest[n])) ++n;
    const auto value = known.get(rest.substr(0, n));
    if (!value) return std::nullopt;
    return evaluate(*value);
  }
  static constexpr std::array<std::string_view, 22> IGNORED = {
      "as", "it", "get", "ext", "int", "libs", "toInt", "extra", "orNull", "project", "Integer", "valueOf",
      "versions", "toString", "property", "parseInt", "toInteger", "providers", "properties", "rootProject",
      "findProperty", "gradleProperty"};
  std::string_view last;
  std::size_t i = 0;
  while (i < e.size()) {
    std::size_t j = i;
    while (j < e.size() && is_token_char(e[j])) ++j;
    const std::string_view piece = e.substr(i, j - i);
    if (!piece.empty() && !all_digits(piece) && std::find(IGNORED.begin(), IGNORED.end(), piece) == IGNORED.end())
      last = piece;
    i = j + 1;
  }
  if (last.empty()) return std::nullopt;
  const auto value = known.get(last);
  if (!value) return std::nullopt;
  return evaluate(*value);
}

std::optional<std::string> api_level(std::string_view raw) {
  std::string text = unquote(raw);
  std::string_view t = text;
  if (t.size() > 7 && t.starts_with("android-")) t.remove_prefix(8);
  const std::size_t dot = t.find('.');
  const std::string_view major = t.substr(0, dot);
  if (!all_digits(major)) return std::nullopt;
  if (dot == npos) return std::string(major);
  const std::string_view minor = t.substr(dot + 1);
  if (!all_digits(minor)) return std::nullopt;  // also a third piece, which holds a '.'
  if (minor == "0") return std::string(major);
  return std::string(major) + "." + std::string(minor);
}

std::optional<std::string> package_version(std::string_view raw) {
  std::string t = unquote(raw);
  if (t.empty() || !is_digit(t[0])) return std::nullopt;
  if (!std::all_of(t.begin(), t.end(), [](char c) { return is_alnum(c) || c == '.' || c == '-'; })) return std::nullopt;
  return t;
}

namespace {

// compileSdk { version = release(36) { minorApiLevel = 1 } }: the level, or nothing when unread.
std::optional<std::string> block_level(std::string_view tail, std::size_t& scanned) {
  const std::size_t open = skip_ws(tail, 0);
  std::size_t depth = 0, close = npos;
  scanned = tail.size();
  for (std::size_t i = open; i < tail.size(); ++i) {
    if (tail[i] == '{') ++depth;
    else if (tail[i] == '}' && --depth == 0) {
      close = i;
      scanned = i;
      break;
    }
  }
  if (close == npos) return std::nullopt;
  const std::string_view body = tail.substr(open + 1, close - open - 1);
  const std::size_t release = body.find("release(");
  if (release == npos) return std::nullopt;
  std::string_view major = body.substr(release + 8);
  major = text::trim(major.substr(0, major.find(')')));
  if (!all_digits(major)) return std::nullopt;
  std::string_view minor;
  if (const std::size_t at = body.find("minorApiLevel"); at != npos) {
    std::size_t j = at + 13;
    while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '=')) ++j;
    std::size_t k = j;
    while (k < body.size() && is_digit(body[k])) ++k;
    minor = body.substr(j, k - j);
  }
  if (minor.empty() || minor == "0") return std::string(major);
  return std::string(major) + "." + std::string(minor);
}

}  // namespace

void read_needs(std::string_view script, const KnownValues& known, ProjectNeeds& needs) {
  const std::string clean = gradle::strip_gradle_comments(script);
  // Each declaration reads at most the rest of its line or its block; a line or an unclosed block
  // crowded with keys stops after a few passes over the text.
  Budget budget(clean.size());
  auto within = [&](std::string_view tail) {
    const std::size_t line = tail.find('\n');
    return budget.spend(line == npos ? tail.size() : line);
  };
  for (std::string_view key : {"compileSdkVersion", "compileSdk", "setCompileSdkVersion"}) {
    for (const std::string_view tail : statements(clean, key)) {
      if (!within(tail)) return;
      if (auto expression = assigned(tail)) {
        if (auto level = resolve(*expression, known, api_level)) needs.compile_sdks.insert(std::move(*level));
        else ++needs.unread_compile_sdks;
        continue;
      }
      const std::size_t next = skip_ws(tail, 0);
      if (next >= tail.size() || tail[next] != '{') continue;
      std::size_t scanned = 0;
      auto level = block_level(tail, scanned);
      if (!budget.spend(scanned)) return;
      if (level) needs.compile_sdks.insert(std::move(*level));
      else ++needs.unread_compile_sdks;
    }
  }
  for (const auto& [key, into] : {std::pair<std::string_view, std::set<std::string>*>{"buildToolsVersion", &needs.build_tools},
                                  {"ndkVersion", &needs.ndk}}) {
    for (const std::string_view tail : statements(clean, key)) {
      if (!within(tail)) return;
      if (auto expression = assigned(tail))
        if (auto version = resolve(*expression, known, package_version)) into->insert(std::move(*version));
    }
  }
}

void script_files(const fs::path& folder, unsigned depth, std::vector<fs::path>& list) {
  if (depth > MAX_SCRIPT_DEPTH || list.size() >= MAX_SCRIPT_FILES) return;
  for (const auto& entry : list_folder(folder)) {
    // A name that is not UTF-8 counts as empty: such a folder is walked, such a file ignored.
    const std::string_view name = text::is_valid_utf8(entry.name) ? std::string_view(entry.name) : std::string_view();
    if (entry.is_dir) {
      if (name != "build" && name != "node_modules" && !name.starts_with('.')) script_files(folder / entry.name, depth + 1, list);
    } else if ((name.ends_with(".gradle") || name.ends_with(".gradle.kts") || name.ends_with(".kt")) &&
               list.size() < MAX_SCRIPT_FILES) {
      list.push_back(folder / entry.name);
    }
  }
}

ProjectNeeds project_needs(const fs::path& root) {
  const KnownValues known = KnownValues::read(root);
  ProjectNeeds needs;
  if (auto script = workspace::read_build_script(root)) read_needs(*script, known, needs);
  const auto ws = workspace::GradleWorkspace::scan(root);
  for (const auto& module : ws.modules) {
    const fs::path folder = ws.module_folder(module);
    if (same_components(folder, root)) continue;
    if (auto script = workspace::read_build_script(folder)) read_needs(*script, known, needs);
  }
  std::vector<fs::path> files;
  for (const char* start : {"buildSrc", "build-logic", "gradle/build-logic", "gradle"}) script_files(root / start, 0, files);
  for (const auto& file : files)
    if (auto text = read_build_file(file)) read_needs(*text, known, needs);
  return needs;
}

}  // namespace tovran::provider::android::setup
