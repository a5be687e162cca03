#pragma once

// The build variants an Android build offers per application module, and the Gradle wrapper
// tasks to build, install, test and clean them.

#include <filesystem>
#include <string>
#include <vector>

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::android::variants {

std::vector<toolchain::BuildVariant> list_variants(const std::filesystem::path& root);
// Build, install, unit tests, instrumented tests and clean for one variant, run from the root.
std::vector<toolchain::Task> variant_tasks(const toolchain::Project& project, const toolchain::BuildVariant& variant,
                                           const std::string& command);

// Six fixed wrapper tasks for a project whose Android match found a Gradle wrapper.
class AndroidTaskProvider final : public toolchain::TaskProvider {
 public:
  std::string id() const override { return "android"; }
  std::vector<toolchain::Task> tasks(const toolchain::Project& project, const toolchain::ToolchainContext& context) const override;
};

}  // namespace tovran::provider::android::variants
