#pragma once

#include "tovran-toolchain/context.hpp"

// The run token: one process-wide cancel that `begin` replaces and `cancel` sets. Every run step
// takes a clone of it once, when its work starts, so a cancel reaches exactly the steps of the
// run it belongs to.
namespace tovran::workspace::run_token {

void begin();
void cancel();

// `base` with the held token as its cancel.
toolchain::ToolchainContext context(toolchain::ToolchainContext base);

}  // namespace tovran::workspace::run_token
