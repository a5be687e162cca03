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

}  // namespace tovran::provider::apple
