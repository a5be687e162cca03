#include "tovran-workspace/registry.hpp"

#include "tovran-provider-android/sdk.hpp"
#include "tovran-provider-android/variants.hpp"
#include "tovran-provider-apple/apple.hpp"
#include "tovran-provider-node/node.hpp"

namespace tovran::workspace {

std::unique_ptr<toolchain::ProviderRegistry> make_registry(toolchain::Platform host) {
  auto r = std::make_unique<toolchain::ProviderRegistry>(host);
  r->register_toolchain(std::make_shared<provider::android::AndroidToolchainProvider>());
  r->register_toolchain(std::make_shared<provider::apple::AppleToolchainProvider>());
  r->register_toolchain(std::make_shared<provider::node::NodeToolchainProvider>());
  r->register_tasks(std::make_shared<provider::android::variants::AndroidTaskProvider>());
  r->register_tasks(std::make_shared<provider::node::NodeTaskProvider>());
  return r;
}

toolchain::ProviderRegistry& registry() {
  static toolchain::ProviderRegistry* r = make_registry(toolchain::live_platform()).release();
  return *r;
}

}  // namespace tovran::workspace
