#pragma once

namespace tovran {

// The processors this process may run on (at least 1). std::thread::hardware_concurrency counts
// the machine's, so under an affinity mask (taskset, a container's CPU set, a 2-core CI runner on
// a larger host) it started more threads than could run, each taking its turn on a shared core.
unsigned usable_cpus();

}  // namespace tovran
