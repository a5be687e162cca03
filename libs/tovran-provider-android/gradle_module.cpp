// The declarations layer: what one module script or convention-plugin source declares (plugins,
// build types, flavors and their dimensions, application id) and the variants that follow.

#include <algorithm>
#include <array>
#include <unordered_map>

#include "tovran-provider-android/gradle.hpp"
#include "tovran-provider-android/gradle_text.hpp"

namespace tovran::provider::android::gradle {

using namespace detail;
constexpr auto npos = std::string_view::npos;

bool declares_apply_false(std::string_view line) {
  const std::size_t at = line.find("apply");
  if (at == npos) return false;
  std::size_t j = skip_ws(line, at + 5);
  if (j < line.size() && line[j] == '(') j = skip_ws(line, j + 1);
  return line.substr(j).starts_with("false");
}

namespace {

// The lines that apply rather than merely declare, joined again.
std::string applied_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (declares_apply_false(line)) return;
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  });
  return out;
}

std::string_view key_run(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && is_key_char(s[end])) ++end;
  return s.substr(pos, end - pos);
}

std::string lower_first(std::string_view s) {
  if (s.empty()) return {};
  std::size_t pos = 0;
  text::next_code_point(s, pos);
  return text::to_lower(s.substr(0, pos)) + std::string(s.substr(pos));
}

}  // namespace

bool applies_plugin(std::string_view text, std::string_view kind) {
  const std::string filtered = applied_lines(text);
  const std::string_view f = filtered;
  Budget budget(f.size());
  const std::string id = "com.android." + std::string(kind);
  std::size_t line_start = 0;
  for (std::size_t at = f.find(id); at != npos; at = f.find(id, at + 1)) {
    if (word_at(f, at + id.size())) continue;
    // Occurrences come in order, so the line start only moves forward.
    if (const std::size_t nl = f.substr(line_start, at - line_start).rfind('\n'); nl != npos) line_start += nl + 1;
    const std::string_view before = f.substr(line_start, at - line_start);
    if (!budget.spend(before.size())) break;
    bool test = false;
    for (std::string_view word : {"hasPlugin", "withPlugin", "findPlugin", "getPlugin", "withId"})
      test = test || before.find(word) != npos;
    if (!test) return true;
  }
  std::string lower(filtered);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  const std::string_view l = lower;
  for (std::size_t at = l.find("alias"); at != npos; at = l.find("alias", at + 1)) {
    std::size_t j = skip_ws(l, at + 5);
    if (j >= l.size() || l[j] != '(') continue;
    j = skip_ws(l, j + 1);
    constexpr std::string_view PREFIX = "libs.plugins.";
    if (!l.substr(j).starts_with(PREFIX)) continue;
    if (key_run(l, j + PREFIX.size()).ends_with(kind)) return true;
  }
  return false;
}

std::vector<std::string> applied_plugin_ids(std::string_view text) {
  std::vector<std::string> out;
  Seen seen;
  Budget budget(text.size());
  auto add = [&](std::string value) {
    if (!value.empty() && seen.insert(value)) out.push_back(std::move(value));
  };
  for_each_line(text, [&](std::string_view line) {
    if (declares_apply_false(line)) return;
    for (std::string_view keyword : {"id", "plugin"}) {
      for (std::size_t at = line.find(keyword); at != npos; at = line.find(keyword, at + 1)) {
        const std::size_t after = at + keyword.size();
        if (word_before(line, at) || word_at(line, after)) continue;
        if (!budget.spend(line.size() - after)) return;
        if (auto v = first_quoted(line.substr(after))) add(std::move(*v));
      }
    }
    constexpr std::string_view PREFIX = "libs.plugins.";
    for (std::size_t at = line.find(PREFIX); at != npos; at = line.find(PREFIX, at + 1)) {
      std::string_view key = key_run(line, at + PREFIX.size());
      while (!key.empty() && key.back() == '.') key.remove_suffix(1);
      add(std::string(key));
    }
  });
  return out;
}

namespace {

std::optional<std::string> flavor_dimension(std::string_view body) {
  if (auto quoted = quoted_after(body, "dimension")) return quoted;
  constexpr std::string_view KEY = "dimension";
  for (std::size_t at = body.find(KEY); at != npos; at = body.find(KEY, at + 1)) {
    if (word_before(body, at) || word_at(body, at + KEY.size())) continue;
    auto ids = identifier_values(rest_of_line(body, value_start(body, at + KEY.size())));
    if (ids.empty()) return std::nullopt;
    return ids.front();
  }
  return std::nullopt;
}

Seen names_of(const std::vector<GradleFlavor>& flavors) {
  Seen seen;
  for (const auto& f : flavors) seen.insert(f.name);
  return seen;
}

Seen seen_of(const std::vector<std::string>& values) {
  Seen seen;
  for (const auto& v : values) seen.insert(v);
  return seen;
}

}  // namespace

GradleModuleInfo android_declarations(std::string_view text) {
  GradleModuleInfo info;
  std::vector<std::string> others;
  Seen seen_types;
  for (const auto& body : gradle_blocks_named(text, "buildTypes"))
    for (auto& child : gradle_blocks(body))
      if (child.name != "debug" && child.name != "release" && seen_types.insert(child.name)) others.push_back(std::move(child.name));
  info.build_types.push_back("debug");
  for (auto& o : others) info.build_types.push_back(std::move(o));
  info.build_types.push_back("release");

  Seen seen_flavors;
  for (const auto& body : gradle_blocks_named(text, "productFlavors"))
    for (auto& child : gradle_blocks(body))
      if (seen_flavors.insert(child.name)) info.flavors.push_back({child.name, flavor_dimension(child.body)});

  info.application_id = quoted_after(text, "applicationId");

  constexpr std::string_view KEY = "flavorDimensions";
  Seen seen_dimensions;
  Budget budget(text.size());
  for (std::size_t at = text.find(KEY); at != npos; at = text.find(KEY, at + 1)) {
    std::size_t end = text.find_first_of(";\n", at);
    const std::string_view statement = text.substr(at, end == npos ? npos : end - at);
    if (!budget.spend(statement.size())) break;
    auto values = quoted_values(statement);
    if (values.empty()) values = identifier_values(statement.substr(KEY.size()));
    for (auto& v : values)
      if (seen_dimensions.insert(v)) info.flavor_dimensions.push_back(std::move(v));
  }
  return info;
}

namespace {

constexpr std::size_t MAX_ENUM_ENTRIES = 64;

// Whether the parameter (such as "val dimension: FlavorDimension") names the dimension.
bool is_dimension_parameter(std::string_view parameter) {
  std::string_view head = text::trim(parameter.substr(0, parameter.find(':')));
  if (!head.ends_with("dimension")) return false;
  return !word_before(head, head.size() - 9);
}

std::optional<std::string> dimension_value(std::string_view argument) {
  const std::size_t eq = argument.find('=');
  const std::string_view value = eq == npos ? argument : argument.substr(eq + 1);
  std::string out;
  if (auto q = first_quoted(value)) {
    out = std::move(*q);
  } else {
    const std::size_t dot = value.rfind('.');
    out = std::string(text::trim(dot == npos ? value : value.substr(dot + 1)));
  }
  if (out.empty() || !std::all_of(out.begin(), out.end(), is_word)) return std::nullopt;
  return out;
}

void enum_entries(std::string_view text, std::string_view type, std::vector<GradleFlavor>& out, Seen& names) {
  const std::string needle = "enum class " + std::string(type);
  const std::size_t at = text.find(needle);
  if (at == npos) return;
  std::size_t j = at + needle.size();
  if (word_at(text, j)) return;
  j = skip_ws(text, j);
  std::optional<std::size_t> dimension_index;
  if (j < text.size() && text[j] == '(') {
    const std::size_t close = matching(text, j, '(', ')');
    if (close != npos) {
      const auto parameters = split_arguments(text.substr(j + 1, close - j - 1));
      for (std::size_t i = 0; i < parameters.size() && !dimension_index; ++i)
        if (is_dimension_parameter(parameters[i])) dimension_index = i;
      j = close + 1;
    }
  }
  const std::size_t open = text.find('{', j);
  if (open == npos) return;
  const std::size_t close = matching(text, open, '{', '}');
  if (close == npos) return;
  std::string_view body = text.substr(open + 1, close - open - 1);
  body = body.substr(0, body.find(';'));
  auto pieces = split_arguments(body);
  if (pieces.size() > MAX_ENUM_ENTRIES) pieces.resize(MAX_ENUM_ENTRIES);
  for (const auto& raw : pieces) {
    const std::string_view piece = text::trim(raw);
    std::size_t n = 0;
    while (n < piece.size() && is_word(piece[n])) ++n;
    if (n == 0 || !is_alpha(piece[0])) continue;
    GradleFlavor flavor{std::string(piece.substr(0, n)), std::nullopt};
    const std::size_t k = skip_ws(piece, n);
    if (k < piece.size() && piece[k] == '(') {
      std::string_view rest = piece.substr(k);
      while (!rest.empty() && rest.front() == '(') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
      const auto arguments = split_arguments(rest);
      const std::string* chosen = nullptr;
      for (const auto& a : arguments) {
        const std::size_t eq = a.find('=');
        if (eq != npos && text::trim(std::string_view(a).substr(0, eq)) == "dimension") {
          chosen = &a;
          break;
        }
      }
      if (!chosen && dimension_index && *dimension_index < arguments.size() &&
          arguments[*dimension_index].find('=') == std::string::npos)
        chosen = &arguments[*dimension_index];
      if (chosen) flavor.dimension = dimension_value(*chosen);
    }
    if (names.insert(flavor.name)) out.push_back(std::move(flavor));
  }
}

}  // namespace

std::vector<GradleFlavor> enum_flavors(std::string_view text) {
  std::vector<std::string> types;
  Seen seen_types;
  for (const auto& body : gradle_blocks_named(text, "productFlavors")) {
    if (!gradle_blocks(body).empty()) continue;
    const std::string_view b = body;
    for (std::string_view pattern : {".values()", ".entries", "::class"}) {
      for (std::size_t at = b.find(pattern); at != npos; at = b.find(pattern, at + 1)) {
        std::size_t start = at;
        while (start > 0 && is_word(b[start - 1])) --start;
        std::string name(b.substr(start, at - start));
        if (name.empty() || !(name[0] >= 'A' && name[0] <= 'Z') || !seen_types.insert(name)) continue;
        types.push_back(std::move(name));
      }
    }
  }
  std::vector<GradleFlavor> out;
  Seen names;
  // Each type is looked up in the whole text; a source naming thousands of types stops early.
  Budget budget(text.size());
  for (const auto& type : types) {
    if (!budget.spend(text.size())) break;
    enum_entries(text, type, out, names);
  }
  return out;
}

GradleModuleInfo parse_gradle_module(std::string_view script) {
  const std::string t = strip_gradle_comments(script);
  std::string android;
  for (const auto& body : gradle_blocks_named(t, "android")) {
    if (!android.empty()) android.push_back('\n');
    android += body;
  }
  GradleModuleInfo info;
  if (!android.empty()) info = android_declarations(android);
  else info.build_types = {"debug", "release"};
  info.is_application = applies_plugin(t, "application");
  info.is_library = !info.is_application && applies_plugin(t, "library");
  info.plugins = applied_plugin_ids(t);
  return info;
}

GradleModuleInfo parse_plugin_script(std::string_view source) {
  const std::string t = strip_gradle_comments(source);
  GradleModuleInfo info = android_declarations(t);
  info.is_application = applies_plugin(t, "application");
  info.is_library = !info.is_application && applies_plugin(t, "library");
  info.application_id.reset();
  if (info.flavors.empty()) info.flavors = enum_flavors(t);
  if (!block_span(t, "buildTypes")) info.build_types.clear();
  return info;
}

void merge_plugin_info(GradleModuleInfo& target, const GradleModuleInfo& source) {
  target.is_application = target.is_application || source.is_application;
  target.is_library = !target.is_application && (target.is_library || source.is_library);
  Seen types = seen_of(target.build_types);
  for (const auto& type : source.build_types) {
    if (type == "debug" || type == "release" || !types.insert(type)) continue;
    const auto at = target.build_types.empty() ? target.build_types.end() : target.build_types.end() - 1;
    target.build_types.insert(at, type);
  }
  Seen dimensions = seen_of(target.flavor_dimensions);
  for (const auto& d : source.flavor_dimensions)
    if (dimensions.insert(d)) target.flavor_dimensions.push_back(d);
  Seen flavors = names_of(target.flavors);
  for (const auto& f : source.flavors)
    if (flavors.insert(f.name)) target.flavors.push_back(f);
}

std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  std::size_t pos = 0;
  text::next_code_point(s, pos);
  return text::to_upper(s.substr(0, pos)) + std::string(s.substr(pos));
}

std::vector<GradleVariant> gradle_variants(const GradleModuleInfo& info) {
  std::vector<GradleVariant> out;
  if (info.build_types.empty()) return out;
  std::vector<std::string> suffixes;
  for (const auto& type : info.build_types) suffixes.push_back(capitalize(type));
  // Names are bounded in bytes as well as in number: thousands of dimensions would otherwise
  // make each of the 512 names megabytes long.
  std::size_t bytes = 0;
  auto emit = [&](const std::string& combination) {
    for (std::size_t t = 0; t < info.build_types.size(); ++t) {
      const std::string& type = info.build_types[t];
      if (out.size() == MAX_VARIANTS) return false;
      bytes += 2 * combination.size() + 2 * type.size() + suffixes[t].size();
      if (bytes > MAX_VARIANT_NAME_BYTES) return false;
      if (combination.empty()) out.push_back({type, type, std::nullopt});
      else out.push_back({combination + suffixes[t], type, combination});
    }
    return out.size() < MAX_VARIANTS;
  };
  if (info.flavors.empty()) {
    emit({});
    return out;
  }
  // Declared dimensions first, then the undeclared ones in flavor order; one group per dimension
  // holding its flavors in flavor order, empty groups dropped, flavors without a dimension last.
  // With exactly one dimension declared, Gradle gives it to the flavors that name none: a group of
  // their own would make names of variants the build does not have.
  std::unordered_map<std::string_view, std::size_t> slot;
  std::vector<std::vector<const std::string*>> by_dimension;
  for (const auto& d : info.flavor_dimensions)
    if (slot.emplace(d, by_dimension.size()).second) by_dimension.emplace_back();
  const std::string* only = info.flavor_dimensions.size() == 1 ? &info.flavor_dimensions.front() : nullptr;
  std::vector<const std::string*> loose;
  for (const auto& f : info.flavors) {
    const std::string* dimension = f.dimension ? &*f.dimension : only;
    if (!dimension) {
      loose.push_back(&f.name);
      continue;
    }
    auto [it, added] = slot.emplace(*dimension, by_dimension.size());
    if (added) by_dimension.emplace_back();
    by_dimension[it->second].push_back(&f.name);
  }
  std::vector<std::vector<const std::string*>> groups;
  for (auto& group : by_dimension)
    if (!group.empty()) groups.push_back(std::move(group));
  if (!loose.empty()) groups.push_back(std::move(loose));
  // How each flavor is written in a name: the first group lower-cases, the others capitalize.
  std::vector<std::vector<std::string>> forms(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const std::string* name : groups[g]) forms[g].push_back(g == 0 ? lower_first(*name) : capitalize(*name));

  // An odometer over the groups, the first group turning slowest: combinations are made one at a
  // time in order, so a product far beyond memory stops after the variants it needs.
  std::vector<std::size_t> digit(groups.size(), 0);
  while (true) {
    std::string combination;
    for (std::size_t g = 0; g < groups.size(); ++g) combination += forms[g][digit[g]];
    if (!emit(combination)) return out;
    std::size_t g = groups.size();
    while (g > 0) {
      --g;
      if (++digit[g] < groups[g].size()) break;
      digit[g] = 0;
      if (g == 0) return out;
    }
  }
}

}  // namespace tovran::provider::android::gradle
