#pragma once

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::apple {

// Recognises Xcode workspaces and projects and Swift packages at a folder's top level; reads
// names only, never file contents.
class AppleProjectProvider final : public toolchain::ProjectProvider {
 public:
  std::string id() const override { return "apple"; }
  std::string name() const override { return "Apple"; }
  std::optional<toolchain::ProjectMatch> detect(const toolchain::DetectContext& context) const override;
};

// The selected Xcode developer tools. macOS only: a registry for another host never asks it.
class AppleToolchainProvider final : public toolchain::ToolchainProvider {
 public:
  std::string id() const override { return "apple"; }
  std::string name() const override { return "Apple Developer Tools"; }
  std::optional<std::vector<toolchain::Platform>> platforms() const override {
    return std::vector<toolchain::Platform>{toolchain::Platform::macos};
  }
  std::optional<toolchain::ToolchainInstallation> detect(const toolchain::ToolchainContext& context) const override;
  toolchain::ValidationResult validate(const toolchain::ToolchainInstallation& installation,
                                       const toolchain::ToolchainContext& context) const override;
  std::vector<toolchain::Capability> capabilities() const override;
};

}  // namespace tovran::provider::apple
