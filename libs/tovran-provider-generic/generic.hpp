#pragma once

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::generic {

// Any folder with something in it, at the weakest confidence, so single-folder detection always
// has an answer while the workspace walk never keeps a folder for it alone.
class GenericProjectProvider final : public toolchain::ProjectProvider {
 public:
  std::string id() const override { return "generic"; }
  std::string name() const override { return "Folder"; }
  std::optional<toolchain::ProjectMatch> detect(const toolchain::DetectContext& context) const override;
};

}  // namespace tovran::provider::generic
