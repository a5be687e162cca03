#pragma once

#include <string>
#include <vector>

namespace tovran::search {

// Change hooks of the warm index, called by the file service and the watchers from any thread.
// Paths are taken as the caller has them. Neither waits for a search nor fails.
void touched(std::vector<std::string> paths);
void shaken();

}  // namespace tovran::search
