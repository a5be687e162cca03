#pragma once

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::android {

// Recognises a Gradle build that uses the Android plugins, from its build files, its catalog or
// a module manifest; a Gradle build without Android is not a match.
class AndroidProjectProvider final : public toolchain::ProjectProvider {
 public:
  std::string id() const override { return "android"; }
  std::string name() const override { return "Android"; }
  std::optional<toolchain::ProjectMatch> detect(const toolchain::DetectContext& context) const override;
};

}  // namespace tovran::provider::android
