#include "tovran-proc/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "tovran-proc/channel.hpp"
#include "tovran-proc/exit.hpp"
#include "tovran-proc/group.hpp"
#include "tovran-proc/spawn.hpp"
#include "tovran-proc/threads.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proc::stream {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannelBound = 1024;
constexpr std::size_t kNudgeBound = 8;
constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kBatchEntries = 4096;
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr int kPipeBytes = 1024 * 1024;
constexpr auto kKillAfter = std::chrono::seconds(3);
// How long readers go on once a cancelled task's group is killed: the pipes may still be held by
// a process outside the group (a daemon in a session of its own), which the run does not wait for.
constexpr auto kReaderGrace = std::chrono::seconds(2);
constexpr auto kLongestSleep = std::chrono::seconds(60);
// How often a cancelled task looks for what is left of its group, which nothing announces.
constexpr auto kGroupPoll = std::chrono::milliseconds(50);
constexpr auto kDepartureCheck = std::chrono::milliseconds(100);

}  // namespace

std::string take_text(std::string& pending) {
  const std::size_t cut = text::incomplete_tail(pending);
  // The buffer is handed over instead of copied.
  std::string out = std::move(pending);
  pending.assign(out, cut);
  out.resize(cut);
  return out;
}

namespace {

// Warm buffers: big ones for a whole merged chunk, small ones for one read (with room for an
// incomplete character kept from the read before).
constexpr std::size_t kMergedCapacity = kBatchBytes + 2 * kReadSize;
constexpr std::size_t kReadCapacity = kReadSize + 64;

struct TextPool {
  std::size_t capacity;
  std::size_t most;
  std::mutex mutex;
  std::vector<std::string> buffers;

  std::string take() {
    {
      std::lock_guard lock(mutex);
      if (!buffers.empty()) {
        std::string buffer = std::move(buffers.back());
        buffers.pop_back();
        return buffer;
      }
    }
    std::string buffer;
    buffer.reserve(capacity);
    return buffer;
  }

  void give(std::string&& buffer) {
    buffer.clear();
    std::lock_guard lock(mutex);
    if (buffers.size() < most) buffers.push_back(std::move(buffer));
  }
};

// Kept until the process ends: readers may outlive static destruction.
TextPool& merged_pool() {
  static auto* pool = new TextPool{kMergedCapacity, 8};
  return *pool;
}
TextPool& read_pool() {
  static auto* pool = new TextPool{kReadCapacity, 64};
  return *pool;
}

}  // namespace

void recycle(std::string&& text) {
  const std::size_t capacity = text.capacity();
  if (capacity >= kMergedCapacity && capacity <= 2 * kMergedCapacity) {
    merged_pool().give(std::move(text));
  } else if (capacity >= kReadCapacity && capacity <= 2 * kReadCapacity) {
    read_pool().give(std::move(text));
  }
}

std::size_t push(Batch& batch, Event event) {
  if (auto* gone = std::get_if<Exit>(&event)) {
    batch.exits.push_back(std::move(*gone));
    return 0;
  }
  Chunk& chunk = std::get<Chunk>(event);
  const std::size_t bytes = chunk.text.size();
  if (!batch.chunks.empty() && batch.chunks.back().id == chunk.id && batch.chunks.back().stream == chunk.stream &&
      batch.chunks.back().run == chunk.run) {
    std::string& merged = batch.chunks.back().text;
    if (merged.size() + bytes > merged.capacity() && merged.size() + bytes <= kMergedCapacity) {
      // A run of output outgrows its first read: continue it in a warm buffer.
      std::string warm = merged_pool().take();
      warm.append(merged);
      merged.swap(warm);
      recycle(std::move(warm));
    }
    merged += chunk.text;
    recycle(std::move(chunk.text));
  } else {
    batch.chunks.push_back(std::move(chunk));
  }
  return bytes;
}

namespace {

// The child leads a process group of its own and stays unreaped until its readers are done, so a
// cancel reaches whatever it started, even once it has exited itself and a descendant still
// writes.
struct Session {
  pid_t pid = -1;  // under child_mutex; none while its start is under way
  std::atomic<bool> started = false;
  std::mutex child_mutex;
  bool reaped = false;  // under child_mutex: once true, the pid may belong to someone else
  std::mutex cancel_mutex;
  std::optional<Clock::time_point> cancel_time;
  std::atomic<bool> cancelled = false;
  Channel<char> nudge{kNudgeBound};
  std::atomic<int> reading = 2;  // readers not yet done; each nudges the waiter as it ends
  Pipe stop;                     // closing its write end makes the readers stop

  // Signals the child's group only while the child is unreaped, so a recycled pid is never hit.
  void signal(int sig) {
    std::lock_guard lock(child_mutex);
    if (!reaped && pid > 0) group::signal(pid, sig);
  }
  // Whether anything but the exited child is left of its group. Only the waiter asks, and only
  // the waiter reaps: the group stays the child's while it looks, and a cancel meanwhile does not
  // wait for the look.
  bool others_left() {
    pid_t leader = -1;
    {
      std::lock_guard lock(child_mutex);
      if (reaped) return false;
      leader = pid;
    }
    return leader > 0 && group::others_left(leader);
  }
};

}  // namespace

struct Sessions::Shared {
  mutable std::mutex table_mutex;
  std::map<std::string, std::shared_ptr<Session>> table;
  std::uint64_t last_run = 0;  // under table_mutex
  Channel<Event> events{kChannelBound};

  // The line of pulls: tickets in the order taken, one turn at a time.
  std::mutex pull_mutex;
  std::condition_variable pull_turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  std::uint64_t cut_before = 0;  // tickets below it were taken before a shutdown
  std::set<std::uint64_t> given_up;

  // Passes the turn on from `number`, skipping places given up.
  void pass_turn(std::uint64_t number) {
    std::lock_guard lock(pull_mutex);
    if (serving != number) {
      given_up.insert(number);
      return;
    }
    ++serving;
    while (given_up.erase(serving) > 0) ++serving;
    pull_turn.notify_all();
  }
};

Sessions::PullTicket::PullTicket(PullTicket&& other) noexcept
    : shared_(std::move(other.shared_)), number_(other.number_) {}
Sessions::PullTicket::~PullTicket() {
  if (shared_) shared_->pass_turn(number_);
}

Sessions::Turn::Turn(Turn&& other) noexcept : shared_(std::move(other.shared_)), number_(other.number_) {}
Sessions::Turn::~Turn() {
  if (shared_) shared_->pass_turn(number_);
}

namespace {

constexpr auto kUnwatchedPoll = std::chrono::milliseconds(50);

// Holds a run's readers back until every thread of the run exists. A start that cannot make
// them all lets the readers go without reading, so a run that never started shows nothing.
struct Gate {
  enum class State { waiting, open, abandoned };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::waiting;

  bool pass() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return state != State::waiting; });
    return state == State::open;
  }
  void set(State to) {
    std::lock_guard lock(mutex);
    state = to;
    changed.notify_all();
  }
};

// Reads without waiting while output flows, and waits for more or for the stop only when there is
// none: a stop costs no extra call per read.
ssize_t read_some(const Fd& pipe, char* into, std::size_t size, int stop_fd) {
  while (true) {
    const ssize_t n = ::read(pipe.get(), into, size);
    if (n >= 0 || errno != EAGAIN) return n;
    if (!wait_ready(pipe.get(), POLLIN, stop_fd)) return 0;
  }
}

void read_chunks(const std::shared_ptr<Sessions::Shared>& shared, const std::string& id, std::uint64_t run,
                 const Fd& pipe, std::uint8_t stream, int stop_fd) {
  std::string pending = read_pool().take();
  while (true) {
    if (pending.capacity() < kReadCapacity) {
      // The last read's buffer went out with its text: continue in a warm one.
      std::string warm = read_pool().take();
      warm.append(pending);
      pending.swap(warm);
    }
    const std::size_t kept = pending.size();
    ssize_t n = 0;
    // Read straight into the string's room, without filling it first.
    pending.resize_and_overwrite(kept + kReadSize, [&](char* data, std::size_t) {
      n = read_some(pipe, data + kept, kReadSize, stop_fd);
      return kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = take_text(pending);
    if (text.empty()) continue;
    if (!shared->events.send(Chunk{id, std::move(text), stream, run})) return;
  }
  if (!pending.empty()) shared->events.send(Chunk{id, std::move(pending), stream, run});
}

// A reader that fails tells the owner in the task's own stream, then reads on without keeping
// anything, so the child never stalls on a full pipe and its exit still comes.
void read_output(const std::shared_ptr<Sessions::Shared>& shared, const std::shared_ptr<Gate>& gate,
                 const std::shared_ptr<Session>& session, const std::string& id, std::uint64_t run, Fd pipe,
                 std::uint8_t stream) {
  struct Done {
    Session& session;
    ~Done() {
      --session.reading;
      session.nudge.try_send(1);
    }
  } done{*session};
  if (!gate->pass()) return;
  ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
  const int stop_fd = session->stop.read.get();
  std::string failure;
  try {
    read_chunks(shared, id, run, pipe, stream, stop_fd);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  try {
    const char* name = stream == kStderr ? "standard error" : "standard output";
    shared->events.send_now(Chunk{id, std::string("The task's ") + name + " could not be read: " + failure + "\n", kSystem, run});
  } catch (...) {
  }
  char scratch[4096];
  while (true) {
    const ssize_t n = read_some(pipe, scratch, sizeof scratch, stop_fd);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

// Waits until the child has exited and its output has been read to the end, then reaps it. A
// cancel's SIGTERM reached the child's group, and a cancelled task also waits for what is left of
// the group (what ignored the SIGTERM and let go of the pipes); SIGKILL follows once 3 s have
// passed since the latest cancel, and the readers stop when what still holds the pipes (from
// outside the group) has not let go a grace later.
std::optional<int> wait_for_child(const std::shared_ptr<Session>& session) {
  // Without a watch thread (none could be started) the waiter looks in short slices instead.
  const bool watched = exit::notify(session->pid, [session] { session->nudge.try_send(1); });
  const Clock::duration longest = watched ? Clock::duration(kLongestSleep) : Clock::duration(kUnwatchedPoll);

  while (true) {
    const exit::Peek state = exit::peek(session->pid);
    if (state == exit::Peek::lost) {
      std::lock_guard lock(session->child_mutex);
      session->reaped = true;  // someone else reaped it: its pid is no longer ours to signal
    }
    std::optional<Clock::time_point> cancelled_at;
    {
      std::lock_guard lock(session->cancel_mutex);
      cancelled_at = session->cancel_time;
    }
    const auto since = cancelled_at ? Clock::now() - *cancelled_at : Clock::duration::zero();
    const bool killing = cancelled_at && since >= kKillAfter;
    if (killing) session->signal(SIGKILL);
    const bool exited = state != exit::Peek::running;
    const bool drained = exited && session->reading == 0;
    if (drained && (!cancelled_at || killing || !session->others_left())) break;
    auto sleep = longest;
    if (cancelled_at && !killing) {
      sleep = std::min<Clock::duration>(kKillAfter - since, drained ? Clock::duration(kGroupPoll) : longest);
    } else if (killing && exited) {
      if (since >= kKillAfter + kReaderGrace) {
        session->stop.write.reset();
      } else {
        sleep = std::min<Clock::duration>(kKillAfter + kReaderGrace - since, longest);
      }
    }
    session->nudge.receive_until(Clock::now() + sleep);
  }
  std::lock_guard lock(session->child_mutex);
  if (session->reaped) return std::nullopt;
  session->reaped = true;
  return exit::reap(session->pid);
}

// Ends the child's group at once and stops its readers: the waiter could not go on watching it.
std::optional<int> end_child(Session& session) {
  std::lock_guard lock(session.child_mutex);
  session.stop.write.reset();
  if (session.reaped) return std::nullopt;
  group::signal(session.pid, SIGKILL);
  session.reaped = true;
  return exit::reap(session.pid);
}

// The reader threads of one run, joined by its waiter (or by a start that gives up).
struct Readers {
  std::thread out;
  std::thread err;

  void join() {
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
  }
};

void wait_for_exit(const std::shared_ptr<Sessions::Shared>& shared, const std::shared_ptr<Session>& session,
                   const std::string& id, std::uint64_t run, Readers& readers) {
  std::optional<int> status;
  try {
    status = wait_for_child(session);
  } catch (...) {
    status = end_child(*session);
  }

  // Every chunk of the session goes out before its exit.
  readers.join();
  {
    std::lock_guard lock(shared->table_mutex);
    auto it = shared->table.find(id);
    if (it != shared->table.end() && it->second == session) shared->table.erase(it);
  }
  try {
    Exit ended{id, std::nullopt, session->cancelled.load(), run};
    if (status && WIFEXITED(*status)) ended.code = WEXITSTATUS(*status);
    shared->events.send(std::move(ended));
  } catch (...) {
    // Nothing is left to tell the owner with; the id is free again all the same.
  }
}

}  // namespace

Sessions::Sessions(Spawner spawner) : shared_(std::make_shared<Shared>()), spawner_(std::move(spawner)) {}

Sessions::~Sessions() {
  // Readers and waiters may outlive us; they must not block on a channel nobody drains.
  shared_->events.close();
  cancel_all();
}

StartOutcome Sessions::start(const std::string& id, const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::string>& cwd,
                             const std::vector<std::pair<std::string, std::string>>& env, EnvironmentRef environment,
                             std::move_only_function<void(std::uint64_t run)> before_output) {
  auto session = std::make_shared<Session>();
  auto stop = make_pipe();
  if (!stop) return {StartOutcome::Kind::failed, os_error_text(stop.error())};
  session->stop = std::move(*stop);
  std::uint64_t run = 0;
  {
    std::lock_guard table(shared_->table_mutex);
    if (shared_->table.contains(id)) return {StartOutcome::Kind::busy, {}};
    run = ++shared_->last_run;
    shared_->table.emplace(id, session);
  }
  // A start that fails gives the id back.
  const auto give_back_id = [&] {
    std::lock_guard table(shared_->table_mutex);
    auto it = shared_->table.find(id);
    if (it != shared_->table.end() && it->second == session) shared_->table.erase(it);
  };
  auto spawned = spawner_({program, args, cwd, env, false, std::move(environment)});
  if (!spawned) {
    give_back_id();
    return {StartOutcome::Kind::failed, spawned.error().text()};
  }

  // A chatty task writes ahead while its reader is busy instead of stopping at every 64 KiB; a
  // refusal (the user's pipe allowance is used up) leaves the usual size.
  ::fcntl(spawned->stdout_pipe.get(), F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(spawned->stderr_pipe.get(), F_SETPIPE_SZ, kPipeBytes);

  {
    std::lock_guard lock(session->child_mutex);
    session->pid = spawned->pid;
  }
  auto gate = std::make_shared<Gate>();
  auto readers = std::make_shared<Readers>();
  // A thread the system will not give fails this start alone: the child goes, nothing is shown.
  auto abandon = [&](const std::string& why) {
    gate->set(Gate::State::abandoned);
    readers->join();
    end_child(*session);
    give_back_id();
    return StartOutcome{StartOutcome::Kind::failed, no_thread(why), 0};
  };

  auto out = try_thread([shared = shared_, gate, session, id, run, fd = std::move(spawned->stdout_pipe)]() mutable {
    read_output(shared, gate, session, id, run, std::move(fd), kStdout);
  });
  if (!out) return abandon(out.error());
  readers->out = std::move(*out);
  auto err = try_thread([shared = shared_, gate, session, id, run, fd = std::move(spawned->stderr_pipe)]() mutable {
    read_output(shared, gate, session, id, run, std::move(fd), kStderr);
  });
  if (!err) return abandon(err.error());
  readers->err = std::move(*err);
  // Its exit waits for the readers, which wait at the gate: it never ends the run before the
  // start has.
  auto waiter = try_thread([shared = shared_, session, id, run, readers] {
    wait_for_exit(shared, session, id, run, *readers);
  });
  if (!waiter) return abandon(waiter.error());
  waiter->detach();
  if (before_output) {
    try {
      before_output(run);
    } catch (...) {
      // The run goes on without what the owner wanted in place; it started all the same.
    }
  }
  session->started = true;
  gate->set(Gate::State::open);
  // A cancel that came while the child was being made found no child to signal.
  if (session->cancelled) session->signal(SIGTERM);
  return {StartOutcome::Kind::started, {}, run};
}

Sessions::PullTicket Sessions::take_ticket() {
  std::lock_guard lock(shared_->pull_mutex);
  return PullTicket(shared_, shared_->next_ticket++);
}

Sessions::Turn Sessions::wait_turn(PullTicket ticket) {
  auto shared = std::move(ticket.shared_);
  const std::uint64_t number = ticket.number_;
  std::unique_lock lock(shared->pull_mutex);
  shared->pull_turn.wait(lock, [&] { return shared->serving == number; });
  return Turn(std::move(shared), number);
}

std::optional<Batch> Sessions::next_batch(std::chrono::nanoseconds wait) {
  const Turn turn = wait_turn(take_ticket());
  return next_batch(wait, turn);
}

std::optional<Batch> Sessions::next_batch(std::chrono::nanoseconds wait, const Turn& turn, const Cancel* gone) {
  const auto now = Clock::now();
  auto deadline = wait >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                        : now + std::chrono::duration_cast<Clock::duration>(wait);
  std::optional<Event> first;
  while (true) {
    if (wait <= std::chrono::nanoseconds(0)) {
      // A pull of no wait only looks: a timed sleep that ends at once still cost the JS thread
      // tens of microseconds.
      {
        std::lock_guard lock(shared_->pull_mutex);
        if (turn.number_ < shared_->cut_before) return std::nullopt;
      }
      if (gone && gone->is_cancelled()) return std::nullopt;
      first = shared_->events.try_receive();
      if (!first) return std::nullopt;
      break;
    }
    const std::uint64_t since = shared_->events.wakes();
    {
      // A pull in line before a shutdown ends empty, whenever its thread gets here: what arrives
      // after the shutdown belongs to the pulls made after it.
      std::lock_guard lock(shared_->pull_mutex);
      if (turn.number_ < shared_->cut_before) return std::nullopt;
    }
    if (gone && gone->is_cancelled()) return std::nullopt;
    // A caller that may go away is checked in short slices.
    auto until = deadline;
    if (gone) until = std::min(until, Clock::now() + kDepartureCheck);
    first = shared_->events.receive_until(until, since);
    if (first) break;
    if (Clock::now() >= deadline) return std::nullopt;
  }
  bool cut;
  {
    std::lock_guard lock(shared_->pull_mutex);
    cut = turn.number_ < shared_->cut_before;
  }
  if (cut || (gone && gone->is_cancelled())) {
    // A shutdown came while this pull waited, or nobody is left to receive the event: it goes
    // back for the next pull. Only the turn's holder takes events, so nothing came out between.
    shared_->events.send_now_front(std::move(*first));
    return std::nullopt;
  }
  Batch batch;
  std::size_t bytes = push(batch, std::move(*first));
  while (batch.chunks.size() + batch.exits.size() < kBatchEntries && bytes < kBatchBytes) {
    auto next = shared_->events.try_receive();
    if (!next) break;
    bytes += push(batch, std::move(*next));
  }
  return batch;
}

void Sessions::when_ready(std::move_only_function<void()> signal) { shared_->events.when_ready(std::move(signal)); }

void Sessions::log(std::string id, std::string text) {
  shared_->events.send_now(Chunk{std::move(id), std::move(text), kSystem});
}

bool Sessions::cancel(const std::string& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(shared_->table_mutex);
    auto it = shared_->table.find(id);
    if (it == shared_->table.end()) return false;
    session = it->second;
  }
  session->cancelled = true;
  {
    std::lock_guard lock(session->cancel_mutex);
    session->cancel_time = Clock::now();
  }
  session->signal(SIGTERM);
  session->nudge.try_send(1);
  return true;
}

void Sessions::cancel_all() {
  std::vector<std::string> ids;
  {
    // Starts under way too: each ends as soon as it has started.
    std::lock_guard lock(shared_->table_mutex);
    for (const auto& entry : shared_->table) ids.push_back(entry.first);
  }
  for (const std::string& id : ids) cancel(id);
}

bool Sessions::is_running(const std::string& id) const {
  std::lock_guard lock(shared_->table_mutex);
  auto it = shared_->table.find(id);
  return it != shared_->table.end() && it->second->started;
}

std::vector<std::string> Sessions::running_ids() const {
  std::lock_guard lock(shared_->table_mutex);
  std::vector<std::string> ids;
  for (const auto& entry : shared_->table) {
    if (entry.second->started) ids.push_back(entry.first);
  }
  return ids;  // std::map keeps them in ascending byte order
}

std::vector<Exit> Sessions::shutdown() {
  cancel_all();
  {
    std::lock_guard lock(shared_->pull_mutex);
    shared_->cut_before = shared_->next_ticket;
  }
  std::vector<Exit> exits;
  for (auto& event : shared_->events.drain())
    if (auto* gone = std::get_if<Exit>(&event)) exits.push_back(std::move(*gone));
  shared_->events.wake();
  return exits;
}

}  // namespace tovran::proc::stream
