#pragma once

#include "tovran-node/module.hpp"

namespace tovran::node {

// One registration function per JS family, each in the binding file of the same name.

}  // namespace tovran::node
