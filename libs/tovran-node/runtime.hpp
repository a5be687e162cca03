#pragma once

// The module's own runtime: worker threads that run completions and timers (an Asio
// `io_context`), and a bounded on-demand pool of blocking threads for call bodies that wait. JS
// functions that park for up to a second run here so they never occupy the host's few worker
// threads; pulls that wait for events hold no thread at all (pull.hpp).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace tovran::node {

class Runtime;

namespace runtime {
// The running runtime, built when the slot is empty. Throws when not even one of its threads
// can be started.
std::shared_ptr<Runtime> ensure();
// The runtime in the slot, if any.
std::shared_ptr<Runtime> current();
// Empties the slot and shuts the runtime down in the background without waiting for its tasks.
void shut_down();
// Counts the runtimes built so far in this process; the frame's tests read it.
unsigned generation();
}  // namespace runtime

// The most threads each blocking pool of a runtime keeps; jobs beyond them wait for one to come
// free.
inline constexpr std::size_t kMostBlockingThreads = 64;

// The runtime's blocking pools. Calls that wait on developer tools and devices (installs, device
// waits and listings, toolchain and setup queries) may hang for minutes on a tool that hangs, and a
// host may make any number of them: they have a pool of their own, so however many hang, git,
// search and the language servers still get threads.
enum class Pool { blocking, tools };

// A blocking job: runs with no error on a pool thread, or, when no thread can ever run it (none
// is left and none can be started), with that error on the posting thread.
using BlockingJob = std::move_only_function<void(std::exception_ptr refused)>;

// Hands a job to a blocking pool: an idle thread takes it, else a new one while fewer than
// kMostBlockingThreads run, else it waits in line.
void post_blocking(const std::shared_ptr<Runtime>& runtime, BlockingJob job, Pool pool = Pool::blocking);
// Runs a completion on the runtime's workers.
void post_runtime(const std::shared_ptr<Runtime>& runtime, std::move_only_function<void()> job);
// Runs `job` on the runtime's workers at `when`, holding no thread meanwhile; a runtime shut down
// first drops it unrun. Gives what stops the timer early (the job then never runs).
std::move_only_function<void()> run_at(const std::shared_ptr<Runtime>& runtime,
                                       std::chrono::steady_clock::time_point when,
                                       std::move_only_function<void()> job);

}  // namespace tovran::node
