#include "tovran-workspace/queries.hpp"

#include <algorithm>

#include "tovran-provider-android/devices.hpp"
#include "tovran-provider-android/variants.hpp"
#include "tovran-provider-apple/devices.hpp"
#include "tovran-toolchain/json.hpp"

namespace tovran::workspace {
namespace {

using toolchain::RunTarget;

bool wants(const std::vector<std::string>& ids, const char* id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

void append(std::vector<RunTarget>& out, std::vector<RunTarget> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::vector<RunTarget> targets_of(const std::vector<std::string>& ids, const toolchain::ProviderRegistry& registry,
                                  const toolchain::ToolchainContext& context) {
  std::vector<RunTarget> out;
  if (wants(ids, "android"))
    if (auto sdk = registry.detect_toolchain("android", context)) append(out, provider::android::devices::list_targets(*sdk, context));
  if (wants(ids, "apple"))
    if (registry.detect_toolchain("apple", context)) append(out, provider::apple::devices::list_targets(context));
  return out;
}

// The projects as they are now, for a query that runs tools after letting go of the workspace.
// Their metadata is the host's, as deep as it chose.
std::vector<toolchain::Project> copied(const std::vector<toolchain::Project>& projects) {
  std::vector<toolchain::Project> out;
  out.reserve(projects.size());
  for (const auto& project : projects) {
    auto& copy = out.emplace_back(toolchain::Project{project.id, project.root_path, project.name, {}});
    for (const auto& match : project.matches) {
      auto& m = copy.matches.emplace_back(toolchain::ProjectMatch{match.provider_id, match.confidence, match.name, match.markers, {}});
      for (const auto& [key, value] : match.metadata) m.metadata.emplace(key, toolchain::copied(value));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> wanted(const Workspace& ws, const toolchain::ProviderRegistry& registry) {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(ws.lock);
    for (const auto& project : ws.projects)
      for (const auto& match : project.matches)
        if (registry.toolchain_provider(match.provider_id)) ids.push_back(match.provider_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<ToolchainStatus> toolchains(const Workspace& ws, const toolchain::ProviderRegistry& registry,
                                        const toolchain::ToolchainContext& context) {
  std::vector<ToolchainStatus> out;
  for (const auto& id : wanted(ws, registry)) {
    auto provider = registry.toolchain_provider(id);
    ToolchainStatus status{id, provider->name(), false, {}, std::nullopt};
    if (auto found = registry.detect_toolchain(id, context)) {
      status.installed = true;
      status.problems = provider->validate(*found, context).problems;
      status.installation = std::move(found);
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::vector<toolchain::Task> tasks_locked(const Workspace& ws, const toolchain::ProviderRegistry& registry,
                                          const toolchain::ToolchainContext& context) {
  std::vector<toolchain::Task> out;
  for (const auto& project : ws.projects) {
    auto more = registry.tasks(project, context);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  const auto& variant = ws.variant;
  const bool has_android = std::any_of(out.begin(), out.end(), [](const auto& t) { return t.provider_id == "android"; });
  if (!has_android || !variant || variant->provider_id != "android") return out;
  // A project with no matches has no best match and is never the Android project.
  auto project = std::find_if(ws.projects.begin(), ws.projects.end(), [](const toolchain::Project& p) {
    return !p.matches.empty() && p.matches.front().provider_id == "android";
  });
  if (project == ws.projects.end()) return out;
  auto variant_tasks = provider::android::variants::variant_tasks(*project, *variant, "./gradlew");
  std::erase_if(out, [](const toolchain::Task& t) { return t.provider_id == "android"; });
  out.insert(out.end(), std::make_move_iterator(variant_tasks.begin()), std::make_move_iterator(variant_tasks.end()));
  return out;
}

std::vector<toolchain::BuildVariant> variants(const Workspace& ws, const toolchain::ToolchainContext& context) {
  std::vector<toolchain::Project> projects;
  {
    std::lock_guard guard(ws.lock);
    projects = copied(ws.projects);
  }
  std::vector<toolchain::BuildVariant> out;
  for (const auto& project : projects) {
    if (project.matches.empty()) continue;
    const std::string& best = project.matches.front().provider_id;
    std::vector<toolchain::BuildVariant> more;
    if (best == "apple") more = provider::apple::devices::list_variants(project, context);
    else if (best == "android") more = provider::android::variants::list_variants(project.root_path);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::vector<RunTarget> devices(const Workspace& ws, const toolchain::ProviderRegistry& registry,
                               const toolchain::ToolchainContext& context) {
  return targets_of(wanted(ws, registry), registry, context);
}

std::vector<RunTarget> running(const toolchain::ProviderRegistry& registry, const toolchain::ToolchainContext& context) {
  auto all = targets_of({"android", "apple"}, registry, context);
  std::erase_if(all, [](const RunTarget& t) { return t.state != toolchain::RunTargetState::online; });
  return all;
}

}  // namespace tovran::workspace
