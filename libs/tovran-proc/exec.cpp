#include "tovran-proc/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tovran-proc/exit.hpp"
#include "tovran-proc/group.hpp"
#include "tovran-proc/spawn.hpp"
#include "tovran-proc/threads.hpp"
#include "tovran-work/error.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proc {

std::optional<std::string> ExecResult::output() const {
  if (code != 0 || killed) return std::nullopt;
  return std::string(text::trim(stdout_text));
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr auto kTermGrace = std::chrono::seconds(2);
// How long pipe readers may go on once the child is reaped: a descendant that inherited the
// pipes could otherwise hold the run open long after its time-out.
constexpr auto kReaderGrace = std::chrono::seconds(2);
constexpr auto kLongestPark = std::chrono::seconds(60);
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
// How often a stopped run looks for what is left of its group, which nothing announces.
constexpr auto kGroupPoll = std::chrono::milliseconds(50);

Clock::time_point deadline_after(nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// The pipe threads of one run. Closing `stop` wakes and ends every one of them that still
// waits on the child's pipes.
struct PipeWork {
  Pipe stop;
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;

  void begin() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void end() {
    std::lock_guard lock(mutex);
    --running;
    finished.notify_all();
  }
  // Whether every thread finished by `deadline`, waiting until then at most.
  bool finished_by(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return finished.wait_until(lock, deadline, [&] { return running == 0; });
  }
  // Waits up to the grace for every thread to finish on its own, then makes them stop.
  void finish_within(nanoseconds grace) {
    std::unique_lock lock(mutex);
    finished.wait_for(lock, grace, [&] { return running == 0; });
    lock.unlock();
    stop.write.reset();
  }
};

// Keeps the first `cap` bytes (or hands them to `sink` as they come) and reads on to end of
// file, so the child never stalls on a full pipe.
std::string read_capped(int fd, std::size_t cap, int stop_fd, const std::function<void(std::string_view)>& sink) {
  std::string kept;
  std::size_t taken = 0;
  char scratch[8192];
  std::string buffer(sink ? 65536 : 0, '\0');
  while (wait_ready(fd, POLLIN, stop_fd)) {
    ssize_t n;
    if (sink) {
      n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0 && taken < cap) {
        const std::size_t given = std::min<std::size_t>(cap - taken, static_cast<std::size_t>(n));
        taken += given;
        sink(std::string_view(buffer.data(), given));
      }
    } else if (kept.size() < cap) {
      const std::size_t room = std::min<std::size_t>(cap - kept.size(), 65536);
      const std::size_t old = kept.size();
      kept.resize(old + room);
      n = ::read(fd, kept.data() + old, room);
      kept.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    } else {
      n = ::read(fd, scratch, sizeof scratch);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
  return kept;
}

void write_all(int fd, const std::string& data, int stop_fd) {
  // A child that closed its input makes writes fail with EPIPE; the signal that comes with it
  // must not reach the host process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t done = 0;
  while (done < data.size() && wait_ready(fd, POLLOUT, stop_fd)) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  const timespec none{};
  while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
  }
}

struct Ending {
  std::optional<int> status;
  bool killed = false;
};

// The child's group stays signalable until the child is reaped here.
Ending reap(pid_t pid, group::InFlight& flight, bool killed) {
  flight.release();
  return {exit::reap(pid), killed};
}

// SIGTERM to the child's whole group. The run is over once the child has exited, its pipes have
// closed (whatever of the group held them ended too) and nothing else of the group is left;
// whatever is still there when the grace ends gets SIGKILL, even what ignored the SIGTERM and let
// go of the pipes. The child stays unreaped until then, so its group can still be reached.
Ending terminate(pid_t pid, ExitWatch& watch, PipeWork& work, group::InFlight& flight) {
  group::signal(pid, SIGTERM);
  const auto grace = Clock::now() + kTermGrace;
  exit::Peek state;
  while ((state = exit::peek(pid)) == exit::Peek::running) {
    const auto now = Clock::now();
    if (now >= grace) break;
    watch.park(std::min<nanoseconds>(grace - now, kLongestPark));
  }
  if (state == exit::Peek::lost) return reap(pid, flight, true);
  bool ended = state == exit::Peek::exited && work.finished_by(grace);
  while (ended && group::others_left(pid)) {
    const auto now = Clock::now();
    ended = now < grace;
    if (ended) std::this_thread::sleep_for(std::min<nanoseconds>(grace - now, kGroupPoll));
  }
  if (!ended) group::signal(pid, SIGKILL);
  return reap(pid, flight, true);
}

Ending wait_for_child(pid_t pid, const ExecOptions& options, PipeWork& work, group::InFlight& flight) {
  ExitWatch watch = ExitWatch::start(pid);
  const auto deadline = deadline_after(options.timeout);
  while (true) {
    if (exit::peek(pid) != exit::Peek::running) return reap(pid, flight, false);
    const auto now = Clock::now();
    const bool cancelled = options.cancel && options.cancel->is_cancelled();
    if (now >= deadline || cancelled) return terminate(pid, watch, work, flight);
    nanoseconds park = std::min<nanoseconds>(deadline - now, kLongestPark);
    if (options.cancel) park = std::min<nanoseconds>(park, kCancelPoll);
    watch.park(park);
  }
}

}  // namespace

ExecResult execute(const std::string& program, const std::vector<std::string>& args, const ExecOptions& options) {
  return execute_with_input(program, args, options, std::nullopt);
}

ExecResult execute_with_input(const std::string& program, const std::vector<std::string>& args,
                              const ExecOptions& options, const std::optional<std::string>& input) {
  ExecResult result;
  if (options.cancel && options.cancel->is_cancelled()) {
    result.killed = true;
    return result;
  }
  // The host's exit stops every run a cancel could stop: once it began, none starts, and one that
  // starts meanwhile is stopped with the rest.
  group::InFlight flight(options.cancel.has_value());
  if (!flight.open()) {
    result.killed = true;
    return result;
  }
  PipeWork work;
  auto stop = make_pipe();
  if (!stop) return result;
  work.stop = std::move(*stop);
  auto spawned = spawn({program, args, options.cwd, options.env, input.has_value(), options.environment, options.unset});
  if (!spawned) return result;
  Spawned& child = *spawned;
  flight.admit(child.pid);
  const int stop_fd = work.stop.read.get();

  std::string out, err;
  const std::size_t cap = options.max_output;
  const std::function<void(std::string_view)> no_sink;
  // What a pipe thread's work threw; the run then fails with it on the caller's thread.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto guarded = [&work, &failure_mutex, &failure, stop_fd](int fd, auto&& body) {
    try {
      body();
    } catch (...) {
      {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
      // Read on without keeping anything, so the child never stalls on a full pipe.
      if (fd >= 0) read_capped(fd, 0, stop_fd, {});
    }
    work.end();
  };
  std::thread out_reader, err_reader, writer;
  // A thread the system will not give fails this run alone: the child goes, the caller is told.
  auto give_up = [&](const std::string& why) {
    group::signal(child.pid, SIGKILL);
    reap(child.pid, flight, true);
    work.finish_within(nanoseconds::zero());
    for (std::thread* t : {&out_reader, &err_reader, &writer})
      if (t->joinable()) t->join();
    throw Error(no_thread(why));
  };
  auto reader = [&](int fd, std::string* into, const std::function<void(std::string_view)>* sink) {
    work.begin();
    auto started = try_thread([&guarded, cap, stop_fd, fd, into, sink] {
      guarded(fd, [&] { *into = read_capped(fd, cap, stop_fd, *sink); });
    });
    if (!started) {
      work.end();
      give_up(started.error());
    }
    return std::move(*started);
  };
  out_reader = reader(child.stdout_pipe.get(), &out, &options.on_stdout);
  err_reader = reader(child.stderr_pipe.get(), &err, &no_sink);
  if (input) {
    std::string data = *input;
    if (!options.exact_input && (data.empty() || data.back() != '\n')) data.push_back('\n');
    work.begin();
    auto started = try_thread([&guarded, &child, stop_fd, data = std::move(data)] {
      guarded(-1, [&] {
        try {
          write_all(child.stdin_pipe.get(), data, stop_fd);
        } catch (...) {
          child.stdin_pipe.reset();
          throw;
        }
        child.stdin_pipe.reset();
      });
    });
    if (!started) {
      work.end();
      give_up(started.error());
    }
    writer = std::move(*started);
  }

  const Ending ending = wait_for_child(child.pid, options, work, flight);
  work.finish_within(kReaderGrace);
  out_reader.join();
  err_reader.join();
  if (writer.joinable()) writer.join();
  if (failure) std::rethrow_exception(failure);

  result.stdout_text = text::lossy_utf8(out);
  result.stderr_text = text::lossy_utf8(err);
  if (ending.status && WIFEXITED(*ending.status)) result.code = WEXITSTATUS(*ending.status);
  result.killed = ending.killed;
  return result;
}

}  // namespace tovran::proc
