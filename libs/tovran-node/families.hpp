#pragma once

#include "tovran-node/module.hpp"

namespace tovran::node {

// One registration function per JS family, each in the binding file of the same name.
void register_git(Registry& r);
void register_files(Registry& r);
void register_watch(Registry& r);
void register_language(Registry& r);

}  // namespace tovran::node
