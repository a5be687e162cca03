#pragma once

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::go {

// Recognises a Go module by its "go.mod".
class GoProjectProvider final : public toolchain::ProjectProvider {
 public:
  std::string id() const override { return "go"; }
  std::string name() const override { return "Go"; }
  std::optional<toolchain::ProjectMatch> detect(const toolchain::DetectContext& context) const override;
};

}  // namespace tovran::provider::go
