#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tovran-toolchain/registry.hpp"
#include "tovran-workspace/state.hpp"

// What the current workspace offers: toolchains with their findings, tasks, variants and devices,
// and the devices running now.
namespace tovran::workspace {

struct ToolchainStatus {
  std::string id;
  std::string name;
  bool installed = false;
  std::vector<toolchain::Problem> problems;
  std::optional<toolchain::ToolchainInstallation> installation;
};

// The distinct toolchain ids that any match of any project names, sorted.
std::vector<std::string> wanted(const Workspace& ws, const toolchain::ProviderRegistry& registry);

std::vector<ToolchainStatus> toolchains(const Workspace& ws, const toolchain::ProviderRegistry& registry,
                                        const toolchain::ToolchainContext& context);
// Built while the workspace lock is held, so a task list and a variant never come from two
// different workspaces; `emit` turns them into the result before the lock is let go.
template <class Emit>
auto tasks(const Workspace& ws, const toolchain::ProviderRegistry& registry, const toolchain::ToolchainContext& context,
           Emit&& emit);
std::vector<toolchain::Task> tasks_locked(const Workspace& ws, const toolchain::ProviderRegistry& registry,
                                          const toolchain::ToolchainContext& context);
std::vector<toolchain::BuildVariant> variants(const Workspace& ws, const toolchain::ToolchainContext& context);
std::vector<toolchain::RunTarget> devices(const Workspace& ws, const toolchain::ProviderRegistry& registry,
                                          const toolchain::ToolchainContext& context);
std::vector<toolchain::RunTarget> running(const toolchain::ProviderRegistry& registry, const toolchain::ToolchainContext& context);

template <class Emit>
auto tasks(const Workspace& ws, const toolchain::ProviderRegistry& registry, const toolchain::ToolchainContext& context,
           Emit&& emit) {
  std::lock_guard guard(ws.lock);
  return emit(tasks_locked(ws, registry, context));
}

}  // namespace tovran::workspace
