#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::node {

using namespace tovran::toolchain;

// The first regular file named `name` in the absolute folders of the context's PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name, const ToolchainContext& context);

// Recognises a folder by its "package.json" (or a Deno configuration) and records the package
// manager, the script names and whether it is a workspace root.
class NodeProjectProvider final : public ProjectProvider {
 public:
  std::string id() const override { return "node"; }
  std::string name() const override { return "Node"; }
  std::optional<ProjectMatch> detect(const DetectContext& context) const override;
};

class NodeToolchainProvider final : public ToolchainProvider {
 public:
  std::string id() const override { return "node"; }
  std::string name() const override { return "Node.js"; }
  std::optional<ToolchainInstallation> detect(const ToolchainContext& context) const override;
  ValidationResult validate(const ToolchainInstallation& installation, const ToolchainContext& context) const override;
  std::vector<Capability> capabilities() const override;
};

// One task per script of the project's "node" match.
class NodeTaskProvider final : public TaskProvider {
 public:
  std::string id() const override { return "node"; }
  std::vector<Task> tasks(const Project& project, const ToolchainContext& context) const override;
};

}  // namespace tovran::provider::node
