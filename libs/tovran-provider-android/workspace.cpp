#include "tovran-provider-android/workspace.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "tovran-provider-android/files.hpp"
#include "tovran-provider-android/gradle_text.hpp"

namespace tovran::provider::android::workspace {

using namespace gradle;
using gradle::detail::contains;
namespace fs = std::filesystem;
constexpr auto npos = std::string_view::npos;

std::optional<std::string> read_build_script(const fs::path& folder) {
  if (auto kts = read_build_file(folder / "build.gradle.kts")) return kts;
  return read_build_file(folder / "build.gradle");
}

std::vector<std::string> candidate_modules(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : list_folder(root)) {
    if (!e.is_dir || e.name.starts_with('.') || e.name == "build" || e.name == "node_modules") continue;
    out.push_back(":" + e.name);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > MAX_MODULES) out.resize(MAX_MODULES);
  return out;
}

std::vector<fs::path> gradle_sources(const fs::path& folder, unsigned depth, std::size_t& budget) {
  std::vector<fs::path> out;
  if (depth > MAX_SOURCE_DEPTH || budget == 0) return out;
  const auto entries = list_folder(folder);
  std::vector<fs::path> subfolders;
  for (const auto& e : entries) {
    const std::string_view n = e.name;
    if (e.is_dir) {
      if (!n.starts_with('.') && n != "build" && n != "node_modules") subfolders.push_back(folder / e.name);
      continue;
    }
    const bool taken = (n.ends_with(".gradle") && n.size() > 6) || (n.ends_with(".gradle.kts") && n.size() > 10) ||
                       n.ends_with(".kt");
    if (!taken) continue;
    if (budget == 0) return out;
    --budget;
    out.push_back(folder / e.name);
  }
  std::sort(subfolders.begin(), subfolders.end());
  for (const auto& sub : subfolders) {
    auto more = gradle_sources(sub, depth + 1, budget);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::vector<std::string> declared_functions(std::string_view source) {
  using gradle::detail::is_alnum;
  const std::string t = strip_gradle_comments(source);
  const std::string_view s = t;
  std::vector<std::string> out;
  gradle::detail::Seen seen;
  for (std::size_t at = s.find("fun "); at != npos; at = s.find("fun ", at + 1)) {
    if (at > 0 && is_alnum(s[at - 1])) continue;
    std::size_t end = at + 4;
    while (end < s.size() && (is_alnum(s[end]) || s[end] == '.' || s[end] == '_')) ++end;
    const std::string_view run = s.substr(at + 4, end - at - 4);
    const std::size_t dot = run.rfind('.');
    std::string name(dot == npos ? run : run.substr(dot + 1));
    if (!name.empty() && seen.insert(name)) out.push_back(std::move(name));
  }
  return out;
}

GradleModuleInfo with_called_helpers(std::string_view source, const std::map<std::string, GradleModuleInfo>& functions) {
  GradleModuleInfo info = parse_plugin_script(source);
  if (functions.empty()) return info;
  // A helper is called where its name stands as a whole word right before "(": collect those
  // words in one pass, in name order, rather than searching the source once per known helper.
  std::set<std::string_view> called;
  std::size_t i = 0;
  while (i < source.size()) {
    if (!gradle::detail::is_word(source[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < source.size() && gradle::detail::is_word(source[end])) ++end;
    if (end < source.size() && source[end] == '(') called.insert(source.substr(i, end - i));
    i = end;
  }
  if (called.empty()) return info;
  gradle::detail::Seen declared;
  for (const auto& name : declared_functions(source)) declared.insert(name);
  for (const std::string_view name : called) {
    const auto helper = functions.find(std::string(name));
    if (helper != functions.end() && !declared.has(name)) merge_plugin_info(info, helper->second);
  }
  return info;
}

namespace {

struct Source {
  std::string file_name;
  std::string text;
};

std::string strip_suffixes(std::string_view name) {
  while (name.ends_with(".kts")) name.remove_suffix(4);
  while (name.ends_with(".gradle")) name.remove_suffix(7);
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// The plugin id of a gradlePlugin { plugins { ... } } entry written through the catalog, as in
// id = libs.plugins.acme.android.application.get().pluginId.
std::optional<std::string> catalog_plugin_id(std::string_view body) {
  constexpr std::string_view PREFIX = "libs.plugins.";
  const std::size_t at = body.find(PREFIX);
  if (at == npos) return std::nullopt;
  std::size_t end = at + PREFIX.size();
  while (end < body.size() && gradle::detail::is_key_char(body[end])) ++end;
  std::string_view id = body.substr(at + PREFIX.size(), end - at - PREFIX.size());
  while (id.ends_with(".pluginId")) id.remove_suffix(9);
  while (id.ends_with(".get")) id.remove_suffix(4);
  while (id.ends_with(".asProvider")) id.remove_suffix(11);
  while (id.ends_with('.')) id.remove_suffix(1);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

GradleWorkspace GradleWorkspace::scan(const fs::path& root) {
  GradleWorkspace ws;
  ws.root = root;
  auto settings = read_build_file(root / "settings.gradle.kts");
  if (!settings) settings = read_build_file(root / "settings.gradle");
  if (settings)
    for (auto& [path, dir] : parse_settings_project_dirs(*settings)) ws.project_dirs.emplace(std::move(path), std::move(dir));
  if (auto catalog = read_build_file(root / "gradle" / "libs.versions.toml"))
    for (auto& [key, id] : parse_version_catalog_plugins(*catalog)) ws.plugin_aliases.insert_or_assign(std::move(key), std::move(id));

  std::vector<fs::path> build_roots = {root / "buildSrc", root / "build-logic", root / "gradle" / "build-logic"};
  if (settings) {
    const std::string clean = strip_gradle_comments(*settings);
    const std::string_view s = clean;
    std::vector<std::string> included;
    gradle::detail::Seen seen;
    gradle::detail::Budget budget(s.size());
    for (std::size_t at = s.find("includeBuild"); at != npos; at = s.find("includeBuild", at + 1)) {
      const std::string_view line = gradle::detail::rest_of_line(s, at + 12);
      if (!budget.spend(line.size())) break;
      auto value = first_quoted(line);
      if (value && seen.insert(*value)) included.push_back(std::move(*value));
    }
    gradle::detail::Seen roots;
    for (const auto& r : build_roots) roots.insert(components_key(r));
    for (const auto& value : included) {
      fs::path candidate = join_path(root, value);
      if (roots.insert(components_key(candidate))) build_roots.push_back(std::move(candidate));
    }
  }

  std::vector<Source> sources;
  std::size_t budget = MAX_CONVENTION_SOURCES;
  for (const auto& build_root : build_roots) {
    if (!is_folder(build_root)) continue;
    for (const auto& file : gradle_sources(build_root, 0, budget))
      if (auto text = read_build_file(file)) sources.push_back({file.filename().string(), std::move(*text)});
  }

  std::map<std::string, GradleModuleInfo> functions;
  for (const auto& source : sources) {
    const GradleModuleInfo info = parse_plugin_script(source.text);
    if (info.flavors.empty() && info.build_types.empty()) continue;
    for (const auto& name : declared_functions(source.text)) functions.emplace(name, info);
  }

  std::map<std::string, GradleModuleInfo> classes;
  std::vector<std::pair<std::string, std::string>> registrations;  // plugin id, class
  for (const auto& source : sources) {
    const std::string_view name = source.file_name;
    const bool build_file = name.starts_with("build.gradle") || name.starts_with("settings.gradle");
    if (!build_file && (name.ends_with(".gradle.kts") || name.ends_with(".gradle"))) {
      std::string id = strip_suffixes(name);
      if (!id.empty()) ws.conventions.insert_or_assign(std::move(id), with_called_helpers(source.text, functions));
    } else if (build_file) {
      const std::string clean = strip_gradle_comments(source.text);
      auto span = block_span(clean, "gradlePlugin");
      if (!span) continue;
      const std::string_view body = std::string_view(clean).substr(span->first + 1, span->second - span->first - 1);
      auto plugins = block_span(body, "plugins");
      if (!plugins) continue;
      for (const auto& child : gradle_blocks(body.substr(plugins->first + 1, plugins->second - plugins->first - 1))) {
        auto id = quoted_after(child.body, "id");
        if (!id) id = catalog_plugin_id(child.body);
        auto implementation = quoted_after(child.body, "implementationClass");
        if (!id || !implementation) continue;
        const std::size_t dot = implementation->rfind('.');
        registrations.emplace_back(std::move(*id), dot == npos ? *implementation : implementation->substr(dot + 1));
      }
    } else if (name.ends_with(".kt")) {
      std::string_view cls = name;
      while (cls.ends_with(".kt")) cls.remove_suffix(3);
      classes.insert_or_assign(std::string(cls), with_called_helpers(source.text, functions));
    }
  }
  for (const auto& [id, cls] : registrations)
    if (auto it = classes.find(cls); it != classes.end()) ws.conventions.insert_or_assign(ws.plugin_id(id), it->second);

  std::vector<std::string> included = settings ? parse_settings_includes(*settings) : std::vector<std::string>{};
  if (!included.empty()) {
    if (included.size() > MAX_MODULES) included.resize(MAX_MODULES);
    ws.modules = std::move(included);
  } else {
    ws.modules.push_back(":");
    for (auto& m : candidate_modules(root)) ws.modules.push_back(std::move(m));
  }
  return ws;
}

std::string GradleWorkspace::plugin_id(std::string_view plugin) const {
  std::string key(plugin);
  std::replace(key.begin(), key.end(), '-', '.');
  std::replace(key.begin(), key.end(), '_', '.');
  const auto alias = plugin_aliases.find(key);
  return alias == plugin_aliases.end() ? std::string(plugin) : alias->second;
}

std::string GradleWorkspace::module_relative_dir(std::string_view project_path) const {
  if (auto it = project_dirs.find(std::string(project_path)); it != project_dirs.end()) return it->second;
  return module_directory(project_path);
}

fs::path GradleWorkspace::module_folder(std::string_view project_path) const {
  return join_path(root, module_relative_dir(project_path));
}

std::optional<GradleModuleInfo> GradleWorkspace::module_info(std::string_view project_path) const {
  const fs::path folder = module_folder(project_path);
  auto script = read_build_script(folder);
  if (!script) return std::nullopt;
  std::string combined = std::move(*script);

  struct Item {
    fs::path folder;
    unsigned depth;
  };
  std::deque<Item> queue{{folder, 0}};
  std::vector<fs::path> visited;
  while (!queue.empty() && visited.size() < MAX_APPLIED_SCRIPTS) {
    const Item item = std::move(queue.front());
    queue.pop_front();
    if (item.depth > 2) continue;
    for (const auto& applied : parse_applied_script_paths(strip_gradle_comments(combined))) {
      if (visited.size() >= MAX_APPLIED_SCRIPTS) break;
      fs::path file = join_path(applied.from_root ? root : item.folder, applied.path);
      if (std::any_of(visited.begin(), visited.end(), [&](const fs::path& v) { return same_components(v, file); })) continue;
      visited.push_back(file);
      if (auto text = read_build_file(file)) {
        combined.push_back('\n');
        combined += *text;
        queue.push_back({file.parent_path(), item.depth + 1});
      }
    }
  }
  GradleModuleInfo info = parse_gradle_module(combined);
  apply_convention_plugins(info, 0);
  return info;
}

void GradleWorkspace::apply_convention_plugins(GradleModuleInfo& info, unsigned depth) const {
  if (depth >= 3) return;
  const std::vector<std::string> plugins = info.plugins;
  for (const auto& plugin : plugins) {
    const std::string id = plugin_id(plugin);
    // An alias may name Android's own plugins under any key ("android-app" as well as "android-application").
    if (id != plugin && id == "com.android.application") {
      info.is_application = true;
      info.is_library = false;
    } else if (id != plugin && id == "com.android.library" && !info.is_application) {
      info.is_library = true;
    }
    const auto it = conventions.find(id);
    if (it == conventions.end()) continue;
    GradleModuleInfo contribution = it->second;
    apply_convention_plugins(contribution, depth + 1);
    merge_plugin_info(info, contribution);
  }
}

}  // namespace tovran::provider::android::workspace
