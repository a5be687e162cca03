// The reading layer: comments, blocks, quoted values, settings, applied scripts and catalog
// plugins, in the forms Groovy and Kotlin scripts share.

#include <algorithm>
#include <array>

#include "tovran-provider-android/gradle.hpp"
#include "tovran-provider-android/gradle_text.hpp"

namespace tovran::provider::android::gradle {

using namespace detail;
constexpr auto npos = std::string_view::npos;

std::string strip_gradle_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char quote = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') {
        // The escaped character is copied whole, so a quote or a multi-byte character after a
        // backslash never closes the string or gets split.
        const std::size_t n = i + 1 < s.size() ? 1 + char_length(s, i + 1) : 1;
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      if (c == quote) quote = 0;
      out.push_back(c);
      ++i;
      continue;
    }
    if (is_quote(c)) {
      quote = c;
      out.push_back(c);
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      if (end == npos) break;
      i = end + 2;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      const std::size_t end = s.find('\n', i);
      if (end == npos) break;
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

namespace {

std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view s, std::string_view name, std::size_t start,
                                                             Budget& budget) {
  if (name.empty()) return std::nullopt;
  auto is_gap = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  std::size_t from = start;
  while (from < s.size()) {
    const std::size_t at = s.find(name, from);
    if (at == npos) return std::nullopt;
    from = at + name.size();
    if (at > 0) {
      const char before = s[at - 1];
      if (is_alnum(before) || before == '$' || before == '.' || before == '_') continue;
    }
    std::size_t j = from;
    while (j < s.size() && is_gap(s[j])) ++j;
    if (j < s.size() && s[j] == '(') {
      const std::size_t close = s.find(')', j + 1);
      if (!budget.spend((close == npos ? s.size() : close) - j)) return std::nullopt;
      if (close == npos) continue;
      j = close + 1;
      while (j < s.size() && is_gap(s[j])) ++j;
    }
    if (j >= s.size() || s[j] != '{') continue;
    const std::size_t close = matching(s, j, '{', '}');
    if (close == npos) {
      if (!budget.spend(s.size() - j)) return std::nullopt;
      continue;
    }
    return std::pair{j, close};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> block_span(std::string_view s, std::string_view name,
                                                              std::size_t start) {
  Budget budget(s.size());
  return find_block(s, name, start, budget);
}

std::vector<std::string> gradle_blocks_named(std::string_view s, std::string_view name) {
  std::vector<std::string> out;
  std::size_t from = 0;
  Budget budget(s.size());
  while (auto span = find_block(s, name, from, budget)) {
    out.emplace_back(s.substr(span->first + 1, span->second - span->first - 1));
    from = span->second + 1;
  }
  return out;
}

namespace {

constexpr std::array<std::string_view, 17> NOT_NAMES = {
    "if", "all", "for", "run", "let", "ext", "each", "else", "also", "with", "apply", "while", "forEach", "withType",
    "matching", "configureEach", "whenObjectAdded"};

bool valid_quoted_name(std::string_view n) {
  if (n.empty() || !is_alpha(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

std::optional<std::string> child_name(std::string_view header) {
  while (!header.empty()) {
    const char c = header.back();
    if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ')') header.remove_suffix(1);
    else break;
  }
  header = text::trim(header);
  if (header.empty()) return std::nullopt;
  const char last = header.back();
  if (is_quote(last)) {
    if (header.size() < 2) return std::nullopt;
    const std::size_t open = header.rfind(last, header.size() - 2);
    if (open == npos) return std::nullopt;
    std::string_view n = header.substr(open + 1, header.size() - open - 2);
    if (!valid_quoted_name(n)) return std::nullopt;
    return std::string(n);
  }
  std::size_t b = header.size();
  while (b > 0 && is_word(header[b - 1])) --b;
  std::string_view n = header.substr(b);
  if (n.empty() || !(is_alpha(n[0]) || n[0] == '_')) return std::nullopt;
  if (std::find(NOT_NAMES.begin(), NOT_NAMES.end(), n) != NOT_NAMES.end()) return std::nullopt;
  return std::string(n);
}

void factory(std::vector<GradleBlock>& blocks, Seen& names, std::string_view st);

}  // namespace

std::vector<GradleBlock> gradle_blocks(std::string_view body) {
  std::vector<GradleBlock> out;
  Seen names;
  std::size_t statement = 0;
  std::size_t depth = 0;
  std::size_t child_start = 0;
  std::optional<std::string> name;
  char quote = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (is_quote(c)) {
      quote = c;
    } else if (depth == 0 && (c == '\n' || c == ';')) {
      factory(out, names, body.substr(statement, i - statement));
      statement = i + 1;
    } else if (c == '{') {
      if (depth++ == 0) {
        name = child_name(body.substr(statement, i - statement));
        child_start = i + 1;
      }
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) {
        if (name && names.insert(*name)) out.push_back({*name, std::string(body.substr(child_start, i - child_start))});
        statement = i + 1;
      }
    }
  }
  if (statement < body.size()) factory(out, names, body.substr(statement));
  return out;
}

void push_factory(std::vector<GradleBlock>& blocks, std::string_view st) {
  Seen names;
  for (const auto& b : blocks) names.insert(b.name);
  factory(blocks, names, st);
}

namespace {

void factory(std::vector<GradleBlock>& blocks, Seen& names, std::string_view st) {
  Budget budget(st.size());
  for (std::string_view factory : {std::string_view("maybeCreate"), std::string_view("register"), std::string_view("create")}) {
    for (std::size_t at = st.find(factory); at != npos; at = st.find(factory, at + 1)) {
      if (word_before(st, at)) continue;
      const std::size_t open = skip_ws(st, at + factory.size());
      if (open >= st.size() || st[open] != '(') continue;
      const std::size_t close = st.find(')', open + 1);
      if (!budget.spend((close == npos ? st.size() : close) - open)) return;
      auto value = first_quoted(st.substr(open + 1, close == npos ? npos : close - open - 1));
      if (!value || !(is_alpha((*value)[0]) || (*value)[0] == '_')) continue;
      if (!std::all_of(value->begin(), value->end(), is_word)) continue;
      if (names.insert(*value)) blocks.push_back({std::move(*value), {}});
      return;
    }
  }
}

// Calls `f(value)` for each non-empty quoted value until it returns true.
template <class F>
void scan_quoted(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char q = s[i];
    if (!is_quote(q)) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != q && s[j] != '\n') ++j;
    if (j < s.size() && s[j] == q) {
      if (j > i + 1 && f(s.substr(i + 1, j - i - 1))) return;
      i = j + 1;
    } else {
      i = i + 1;
    }
  }
}

}  // namespace

std::vector<std::string> quoted_values(std::string_view s) {
  std::vector<std::string> out;
  scan_quoted(s, [&](std::string_view v) {
    out.emplace_back(v);
    return false;
  });
  return out;
}

std::optional<std::string> first_quoted(std::string_view s) {
  std::optional<std::string> out;
  scan_quoted(s, [&](std::string_view v) {
    out.emplace(v);
    return true;
  });
  return out;
}

std::optional<std::string> quoted_after(std::string_view s, std::string_view key) {
  if (key.empty()) return std::nullopt;
  Budget budget(s.size());
  for (std::size_t at = s.find(key); at != npos; at = s.find(key, at + 1)) {
    const std::size_t after = at + key.size();
    // "applicationId" is not the start of "applicationIdSuffix".
    if (word_before(s, at) || word_at(s, after)) continue;
    const std::size_t from = value_start(s, after);
    // Only this statement: "id = libs.plugins.x.get().pluginId; implementationClass = "X"" has no quoted id.
    const std::size_t end = std::min(s.find_first_of(";\n", from), s.size());
    const std::string_view statement = s.substr(from, end - from);
    if (!budget.spend(statement.size() + (from - at))) return std::nullopt;
    if (auto v = first_quoted(statement)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> identifier_values(std::string_view s) {
  static constexpr std::array<std::string_view, 8> DROPPED = {"of", "add", "plus", "setOf", "listOf", "addAll",
                                                              "arrayOf", "mutableListOf"};
  std::vector<std::string> out;
  Seen seen;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!(is_alpha(s[i]) || s[i] == '_')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && (is_word(s[j]) || s[j] == '.')) ++j;
    std::string_view run = s.substr(i, j - i);
    i = j;
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (j < s.size() && s[j] == '(') continue;
    const std::size_t dot = run.rfind('.');
    std::string value(dot == npos ? run : run.substr(dot + 1));
    if (value.empty() || std::find(DROPPED.begin(), DROPPED.end(), value) != DROPPED.end() || !seen.insert(value))
      continue;
    out.push_back(std::move(value));
  }
  return out;
}

std::vector<std::string> split_arguments(std::string_view s) {
  std::vector<std::string> out;
  auto piece = [&](std::size_t from, std::size_t to) {
    std::string_view p = text::trim(s.substr(from, to - from));
    if (!p.empty()) out.emplace_back(p);
  };
  long depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (is_quote(c)) {
      quote = c;
    } else if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      piece(start, i);
      start = i + 1;
    }
  }
  piece(start, s.size());
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_version_catalog_plugins(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  bool plugins = false;
  for_each_line(s, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (!line.empty() && line[0] == '[') {
      plugins = line.starts_with("[plugins]");
      return;
    }
    if (!plugins || line.empty() || line[0] == '#') return;
    const std::size_t eq = line.find('=');
    if (eq == npos) return;
    std::string_view k = text::trim(line.substr(0, eq));
    while (!k.empty() && k.front() == '"') k.remove_prefix(1);
    while (!k.empty() && k.back() == '"') k.remove_suffix(1);
    if (k.empty()) return;
    std::string key(k);
    std::replace(key.begin(), key.end(), '-', '.');
    std::replace(key.begin(), key.end(), '_', '.');
    const std::string_view value = text::trim(line.substr(eq + 1));
    std::optional<std::string> id;
    if (!value.empty() && value[0] == '{') {
      id = quoted_after(value.substr(1), "id");
    } else if ((id = first_quoted(value))) {
      id->resize(std::min(id->size(), id->find(':')));
    }
    if (id && !id->empty()) out.emplace_back(std::move(key), std::move(*id));
  });
  return out;
}

std::vector<std::string> parse_settings_includes(std::string_view script) {
  const std::string s = strip_gradle_comments(script);
  const std::string_view v = s;
  std::vector<std::string> out;
  Seen seen;
  Budget budget(v.size());
  constexpr std::string_view INCLUDE = "include";
  for (std::size_t at = v.find(INCLUDE); at != npos; at = v.find(INCLUDE, at + 1)) {
    const std::size_t after = at + INCLUDE.size();
    if (word_before(v, at) || word_at(v, after)) continue;
    std::string_view args;
    const std::size_t next = skip_ws(v, after);
    if (next < v.size() && v[next] == '(') {
      const std::size_t close = matching(v, next, '(', ')');
      if (!budget.spend((close == npos ? v.size() : close) - next)) break;
      if (close == npos) continue;
      args = v.substr(next, close - next + 1);
    } else {
      args = rest_of_line(v, after);
      if (!budget.spend(args.size())) break;
    }
    for (auto& value : quoted_values(args)) {
      std::string path = value.starts_with(':') ? std::move(value) : ":" + value;
      if (path.size() < 2 || !seen.insert(path)) continue;
      out.push_back(std::move(path));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_settings_project_dirs(std::string_view script) {
  const std::string s = strip_gradle_comments(script);
  std::vector<std::pair<std::string, std::string>> out;
  Seen seen;
  std::size_t start = 0;
  const std::string_view v = s;
  while (start <= v.size()) {
    std::size_t end = v.find_first_of(";\n", start);
    if (end == npos) end = v.size();
    const std::string_view st = v.substr(start, end - start);
    start = end + 1;
    const std::size_t p = st.find("projectDir");
    const std::size_t q = st.find("project");
    if (p == npos || q >= p) continue;
    std::optional<std::string> path;
    scan_quoted(st.substr(q, p - q), [&](std::string_view value) {
      if (!value.starts_with(':')) return false;
      path.emplace(value);
      return true;
    });
    auto folder = first_quoted(st.substr(p));
    if (!path || !folder) continue;
    std::string dir = strip_root_reference(*folder);
    if (dir.empty()) continue;
    if (!seen.insert(*path)) continue;
    out.emplace_back(std::move(*path), std::move(dir));
  }
  return out;
}

std::string strip_root_reference(std::string_view path) {
  std::string_view p = text::trim(path);
  for (std::string_view prefix : {"${rootDir}", "$rootDir", "${rootProject.projectDir}", "$rootProject.projectDir",
                                  "${project.rootDir}", "$project.rootDir"}) {
    if (p.starts_with(prefix)) {
      p.remove_prefix(prefix.size());
      break;
    }
  }
  while (!p.empty() && (p.front() == '/' || p.front() == '\\')) p.remove_prefix(1);
  while (p.starts_with("./")) p.remove_prefix(2);
  return std::string(p);
}

std::string module_directory(std::string_view project_path) {
  while (!project_path.empty() && project_path.front() == ':') project_path.remove_prefix(1);
  std::string out(project_path);
  std::replace(out.begin(), out.end(), ':', '/');
  return out;
}

std::vector<AppliedScript> parse_applied_script_paths(std::string_view s) {
  std::vector<AppliedScript> out;
  Seen seen;
  Budget budget(s.size());
  constexpr std::string_view APPLY = "apply";
  for (std::size_t at = s.find(APPLY); at != npos; at = s.find(APPLY, at + 1)) {
    if (word_before(s, at)) continue;
    const std::size_t from = at + APPLY.size();
    const std::size_t next = skip_ws(s, from);
    std::size_t end = next < s.size() && s[next] == '(' ? s.find(')', next) : s.find('\n', from);
    if (end == npos) end = s.size();
    const std::string_view segment = s.substr(from, end - from);
    if (!budget.spend(end - at)) break;
    const std::size_t f = segment.find("from");
    if (f == npos) continue;
    auto value = first_quoted(segment.substr(f + 4));
    if (!value || value->starts_with("http")) continue;
    const bool from_root = segment.find("rootProject") != npos || segment.find("rootDir") != npos ||
                           value->starts_with('/');
    AppliedScript entry{strip_root_reference(*value), from_root};
    if (entry.path.empty() || entry.path.find('$') != npos) continue;
    if (!seen.insert(entry.path + (entry.from_root ? "\n/" : "\n."))) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tovran::provider::android::gradle
