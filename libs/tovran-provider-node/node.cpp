#include "tovran-provider-node/node.hpp"

#include <array>
#include <sys/stat.h>
#include <utility>

namespace tovran::provider::node {
namespace {

constexpr std::array<std::pair<const char*, const char*>, 6> LOCK_FILES = {{
    {"bun.lockb", "bun"},
    {"bun.lock", "bun"},
    {"pnpm-lock.yaml", "pnpm"},
    {"yarn.lock", "yarn"},
    {"package-lock.json", "npm"},
    {"npm-shrinkwrap.json", "npm"},
}};

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A major version as the leading ASCII digits (one optional "+") before the first ".".
std::optional<std::uint32_t> major_of(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

TaskGroup group_of(const std::string& script) {
  if (script == "build") return TaskGroup::build;
  if (script == "test") return TaskGroup::test;
  if (script == "clean") return TaskGroup::clean;
  if (script == "dev" || script == "start") return TaskGroup::run;
  return TaskGroup::other;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name, const ToolchainContext& context) {
  for (const auto& folder : context.search_path()) {
    auto candidate = folder / name;
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<ProjectMatch> NodeProjectProvider::detect(const DetectContext& context) const {
  const FileSystemProbe& probe = context.probe;
  if (probe.exists("package.json")) {
    Json doc = Json::object();
    if (auto text = probe.read_file("package.json")) {
      doc = Json::parse(*text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) doc = Json::object();
    }
    std::vector<std::string> markers{"package.json"};
    std::optional<std::string> manager;
    if (auto it = doc.find("packageManager"); it != doc.end() && it->is_string()) {
      std::string declared = it->get<std::string>();
      declared = declared.substr(0, declared.find('@'));
      if (declared == "yarn" || declared == "pnpm" || declared == "npm" || declared == "bun") manager = declared;
    }
    if (!manager) {
      for (const auto& [file, name] : LOCK_FILES) {
        if (!probe.exists(file)) continue;
        manager = name;
        markers.push_back(file);
        break;
      }
    }
    std::vector<std::string> scripts;
    if (auto it = doc.find("scripts"); it != doc.end() && it->is_object())
      for (auto s = it->begin(); s != it->end(); ++s) scripts.push_back(s.key());
    const bool monorepo = doc.contains("workspaces") || probe.exists("pnpm-workspace.yaml");

    auto match = ProjectMatch::make("node", 1.0f);
    match.markers = std::move(markers);
    match.with_meta("packageManager", manager.value_or("npm"))
        .with_meta("scripts", std::move(scripts))
        .with_meta("isMonorepoRoot", monorepo);
    if (auto it = doc.find("name"); it != doc.end() && it->is_string() && !it->get<std::string>().empty())
      match.name = it->get<std::string>();
    return match;
  }
  for (const char* deno : {"deno.json", "deno.jsonc"}) {
    if (!probe.exists(deno)) continue;
    auto match = ProjectMatch::make("node", 1.0f);
    match.markers = {deno};
    match.with_meta("packageManager", "deno").with_meta("scripts", Json::array()).with_meta("isMonorepoRoot", false);
    return match;
  }
  return std::nullopt;
}

std::optional<ToolchainInstallation> NodeToolchainProvider::detect(const ToolchainContext& context) const {
  auto node = find_on_path("node", context);
  if (!node) return std::nullopt;
  ToolchainInstallation found;
  found.toolchain_id = "node";
  if (auto out = context.try_exec(node->native(), {"--version"})) {
    std::string_view v = *out;
    while (v.starts_with('v')) v.remove_prefix(1);
    found.version = std::string(v);
  }
  found.tools.emplace("node", *node);
  for (const char* tool : {"npm", "yarn", "pnpm", "bun", "deno"})
    if (auto p = find_on_path(tool, context)) found.tools.emplace(tool, *p);
  found.root_path = node->parent_path();
  found.source = ToolchainSource::path;
  return found;
}

ValidationResult NodeToolchainProvider::validate(const ToolchainInstallation& installation, const ToolchainContext&) const {
  std::vector<Problem> problems;
  if (installation.version) {
    if (auto major = major_of(*installation.version); major && *major <= 17)
      problems.push_back({"Node " + *installation.version + " is past end of life.",
                          "Install a supported Node release (20 or newer).", Severity::warning});
  }
  return ValidationResult::of(std::move(problems));
}

std::vector<Capability> NodeToolchainProvider::capabilities() const {
  return {Capability::build, Capability::test, Capability::debug, Capability::install, Capability::run};
}

std::vector<Task> NodeTaskProvider::tasks(const Project& project, const ToolchainContext&) const {
  std::vector<Task> out;
  auto match = std::find_if(project.matches.begin(), project.matches.end(), [](const ProjectMatch& m) { return m.provider_id == "node"; });
  if (match == project.matches.end()) return out;
  std::string manager = "npm";
  if (auto it = match->metadata.find("packageManager"); it != match->metadata.end() && it->second.is_string())
    manager = it->second.get<std::string>();
  auto scripts = match->metadata.find("scripts");
  if (scripts == match->metadata.end() || !scripts->second.is_array()) return out;
  const std::string verb = manager == "deno" ? "task" : "run";
  for (const auto& s : scripts->second) {
    if (!s.is_string()) continue;
    const std::string script = s.get<std::string>();
    // The managers read an argument that starts with "-" as an option of their own ("npm run -s"
    // runs nothing, "npm run --version" prints npm's version, both exiting 0), and an empty one
    // as "list the scripts": such a script would be reported as run when it never was. Passing
    // it after "--" would hand it to another script as an argument, so it gets no task at all.
    if (script.empty() || script.starts_with('-')) continue;
    Task t;
    t.id = "node:script:" + script;
    t.name = script;
    t.description = manager + " " + verb + " " + script;
    t.provider_id = "node";
    t.group = group_of(script);
    t.command = manager;
    t.args = {verb, script};
    t.cwd = project.root_path;
    t.from_project_content = true;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tovran::provider::node
