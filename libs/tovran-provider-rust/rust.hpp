#pragma once

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::rust {

// Recognises a Cargo package or workspace by its "Cargo.toml".
class RustProjectProvider final : public toolchain::ProjectProvider {
 public:
  std::string id() const override { return "rust"; }
  std::string name() const override { return "Rust"; }
  std::optional<toolchain::ProjectMatch> detect(const toolchain::DetectContext& context) const override;
};

}  // namespace tovran::provider::rust
