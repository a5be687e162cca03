#include "tovran-proc/stream.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tovran-proc/channel.hpp"
#include "tovran-proc/exit.hpp"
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
constexpr auto kKillAfter = std::chrono::seconds(3);
constexpr auto kLongestSleep = std::chrono::seconds(60);

}  // namespace

std::string take_text(std::string& pending) {
  const std::size_t cut = text::incomplete_tail(pending);
  const std::string_view whole = std::string_view(pending).substr(0, cut);
  if (!text::is_valid_utf8(whole)) {
    std::string out = text::lossy_utf8(whole);
    pending.erase(0, cut);
    return out;
  }
  // Valid text, the usual case: hand the buffer over instead of copying it.
  std::string out = std::move(pending);
  pending.assign(out, cut);
  out.resize(cut);
  return out;
}

std::size_t push(Batch& batch, Event event) {
  if (auto* gone = std::get_if<Exit>(&event)) {
    batch.exits.push_back(std::move(*gone));
    return 0;
  }
  Chunk& chunk = std::get<Chunk>(event);
  const std::size_t bytes = chunk.text.size();
  if (!batch.chunks.empty() && batch.chunks.back().id == chunk.id && batch.chunks.back().stream == chunk.stream) {
    batch.chunks.back().text += chunk.text;
  } else {
    batch.chunks.push_back(std::move(chunk));
  }
  return bytes;
}

namespace {

struct Session {
  pid_t pid = -1;
  std::mutex child_mutex;
  bool reaped = false;  // under child_mutex: once true, the pid may belong to someone else
  std::mutex cancel_mutex;
  std::optional<Clock::time_point> cancel_time;
  std::atomic<bool> cancelled = false;
  Channel<char> nudge{kNudgeBound};

  // Signals only a child that has not been reaped, so a recycled pid is never hit.
  void signal(int sig) {
    std::lock_guard lock(child_mutex);
    if (!reaped) ::kill(pid, sig);
  }
};

}  // namespace

struct Sessions::Shared {
  mutable std::mutex table_mutex;
  std::map<std::string, std::shared_ptr<Session>> table;
  Channel<Event> events{kChannelBound};
  std::mutex receive_mutex;
};

namespace {

void read_output(const std::shared_ptr<Sessions::Shared>& shared, const std::string& id, Fd pipe,
                 std::uint8_t stream) {
  std::string pending;
  while (true) {
    const std::size_t kept = pending.size();
    pending.resize(kept + kReadSize);
    const ssize_t n = ::read(pipe.get(), pending.data() + kept, kReadSize);
    pending.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = take_text(pending);
    if (text.empty()) continue;
    if (!shared->events.send(Chunk{id, std::move(text), stream})) return;
  }
  if (!pending.empty()) shared->events.send(Chunk{id, text::lossy_utf8(pending), stream});
}

void wait_for_exit(const std::shared_ptr<Sessions::Shared>& shared, const std::shared_ptr<Session>& session,
                   const std::string& id, std::thread out_reader, std::thread err_reader) {
  // Without a watch thread the nudges of cancel and the 60 s sleep limit still end the wait.
  exit::notify(session->pid, [session] { session->nudge.try_send(1); });

  std::optional<int> status;
  while (true) {
    {
      std::lock_guard lock(session->child_mutex);
      const exit::Check check = exit::try_reap(session->pid);
      if (check.gone) {
        session->reaped = true;
        status = check.status;
        break;
      }
    }
    std::optional<Clock::time_point> cancelled_at;
    {
      std::lock_guard lock(session->cancel_mutex);
      cancelled_at = session->cancel_time;
    }
    auto sleep = Clock::duration(kLongestSleep);
    if (cancelled_at) {
      const auto since = Clock::now() - *cancelled_at;
      if (since >= kKillAfter) {
        session->signal(SIGKILL);
      } else {
        sleep = std::min<Clock::duration>(kKillAfter - since, kLongestSleep);
      }
    }
    session->nudge.receive_until(Clock::now() + sleep);
  }

  // Every chunk of the session goes out before its exit.
  out_reader.join();
  err_reader.join();
  {
    std::lock_guard lock(shared->table_mutex);
    auto it = shared->table.find(id);
    if (it != shared->table.end() && it->second == session) shared->table.erase(it);
  }
  Exit ended{id, std::nullopt, session->cancelled.load()};
  if (status && WIFEXITED(*status)) ended.code = WEXITSTATUS(*status);
  shared->events.send(std::move(ended));
}

}  // namespace

Sessions::Sessions() : shared_(std::make_shared<Shared>()) {}

Sessions::~Sessions() {
  // Readers and waiters may outlive us; they must not block on a channel nobody drains.
  shared_->events.close();
  cancel_all();
}

StartOutcome Sessions::start(const std::string& id, const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::string>& cwd,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  std::unique_lock table(shared_->table_mutex);
  if (shared_->table.contains(id)) return {StartOutcome::Kind::busy, {}};
  auto spawned = spawn({program, args, cwd, env, false, {}});
  if (!spawned) return {StartOutcome::Kind::failed, os_error_text(spawned.error())};

  auto session = std::make_shared<Session>();
  session->pid = spawned->pid;
  std::thread out_reader = start_thread(
      [shared = shared_, id, fd = std::move(spawned->stdout_pipe)]() mutable { read_output(shared, id, std::move(fd), kStdout); });
  std::thread err_reader = start_thread(
      [shared = shared_, id, fd = std::move(spawned->stderr_pipe)]() mutable { read_output(shared, id, std::move(fd), kStderr); });
  shared_->table.emplace(id, session);
  table.unlock();

  start_thread([shared = shared_, session, id, out = std::move(out_reader), err = std::move(err_reader)]() mutable {
    wait_for_exit(shared, session, id, std::move(out), std::move(err));
  }).detach();
  return {StartOutcome::Kind::started, {}};
}

std::optional<Batch> Sessions::next_batch(std::chrono::nanoseconds wait) {
  std::lock_guard receiving(shared_->receive_mutex);
  const auto now = Clock::now();
  const auto deadline = wait >= Clock::time_point::max() - now
                            ? Clock::time_point::max()
                            : now + std::chrono::duration_cast<Clock::duration>(wait);
  auto first = shared_->events.receive_until(deadline);
  if (!first) return std::nullopt;
  Batch batch;
  std::size_t bytes = push(batch, std::move(*first));
  while (batch.chunks.size() + batch.exits.size() < kBatchEntries && bytes < kBatchBytes) {
    auto next = shared_->events.try_receive();
    if (!next) break;
    bytes += push(batch, std::move(*next));
  }
  return batch;
}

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
  for (const std::string& id : running_ids()) cancel(id);
}

bool Sessions::is_running(const std::string& id) const {
  std::lock_guard lock(shared_->table_mutex);
  return shared_->table.contains(id);
}

std::vector<std::string> Sessions::running_ids() const {
  std::lock_guard lock(shared_->table_mutex);
  std::vector<std::string> ids;
  for (const auto& entry : shared_->table) ids.push_back(entry.first);
  return ids;  // std::map keeps them in ascending byte order
}

void Sessions::shutdown() {
  cancel_all();
  std::lock_guard receiving(shared_->receive_mutex);
  while (shared_->events.try_receive()) {
  }
}

}  // namespace tovran::proc::stream
