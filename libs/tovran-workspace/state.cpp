#include "tovran-workspace/state.hpp"

#include "tovran-toolchain/json.hpp"

namespace tovran::workspace {

Workspace& held() {
  static Workspace* w = new Workspace;
  return *w;
}

std::optional<std::string> set_projects(Workspace& ws, const toolchain::ProviderRegistry& registry, const nlohmann::json& value) {
  if (!value.is_array()) return "invalid type: expected a sequence";
  std::vector<toolchain::Project> projects;
  for (const auto& item : value) {
    auto project = toolchain::project_from_json(item);
    if (!project) return project.error();
    projects.push_back(std::move(*project));
  }
  std::lock_guard guard(ws.lock);
  ws.projects = std::move(projects);
  ws.variant.reset();
  registry.invalidate_toolchain(std::nullopt);
  return std::nullopt;
}

std::optional<std::string> set_variant(Workspace& ws, const std::optional<nlohmann::json>& value) {
  std::optional<toolchain::BuildVariant> variant;
  if (value) {
    auto read = toolchain::build_variant_from_json(*value);
    if (!read) return read.error();
    variant = std::move(*read);
  }
  std::lock_guard guard(ws.lock);
  ws.variant = std::move(variant);
  return std::nullopt;
}

}  // namespace tovran::workspace
