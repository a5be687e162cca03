#pragma once

#include <memory>

#include "tovran-toolchain/registry.hpp"

// The provider registry behind the workspace, device and setup functions: the Android, Apple and
// Node toolchains and the Android and Node task providers.
namespace tovran::workspace {

std::unique_ptr<toolchain::ProviderRegistry> make_registry(toolchain::Platform host);

// The process-wide registry for the live platform, made on first use and never dropped. On a
// system other than macOS the Apple toolchain is never detected there.
toolchain::ProviderRegistry& registry();

}  // namespace tovran::workspace
