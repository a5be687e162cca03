#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovran-toolchain/registry.hpp"
#include "tovran-toolchain/types.hpp"

// The workspace the host handed over and its selected build variant.
namespace tovran::workspace {

struct Workspace {
  mutable std::mutex lock;  // "workspace": taken before the registry's cache lock, never after
  std::vector<toolchain::Project> projects;
  std::optional<toolchain::BuildVariant> variant;
};

// The process-wide workspace, made on first use.
Workspace& held();

// Both take JSON already re-keyed to snake_case. On a value that does not read, nothing changes
// and the reader's description comes back.
std::optional<std::string> set_projects(Workspace& ws, const toolchain::ProviderRegistry& registry, const nlohmann::json& projects);
std::optional<std::string> set_variant(Workspace& ws, const std::optional<nlohmann::json>& variant);

}  // namespace tovran::workspace
