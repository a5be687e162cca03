#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tovran-proc/spawn.hpp"
#include "tovran-work/cancel.hpp"
#include "tovran-work/environment.hpp"

namespace tovran::proc::stream {

// Stream numbers of a chunk.
inline constexpr std::uint8_t kSystem = 0;  // lines the owner logs into a task
inline constexpr std::uint8_t kStdout = 1;
inline constexpr std::uint8_t kStderr = 2;

// Every start of a task is a run with a number of its own (from 1, never reused), carried by its
// chunks and its exit: an id may be started again while the last run's output and exit still
// wait in the channel, and the owner must tell the two apart. The owner's own lines carry 0.
struct Chunk {
  std::string id;
  std::string text;
  std::uint8_t stream = kStdout;
  std::uint64_t run = 0;
};

struct Exit {
  std::string id;
  std::optional<std::int32_t> code;  // present only for a normal exit
  bool cancelled = false;
  std::uint64_t run = 0;
};

using Event = std::variant<Chunk, Exit>;

// One pull of output and exits, each list in arrival order.
struct Batch {
  std::vector<Chunk> chunks;
  std::vector<Exit> exits;
};

// Adds the event to the batch, merging a chunk into the last one when it has the same task, run
// and stream. Gives the text bytes the event added.
std::size_t push(Batch& batch, Event event);

// Gives a batch's text back once its owner is done with it. Merged chunks grow to about 1 MiB;
// allocating that afresh for every batch, and freeing it on another thread, hands the pages back
// to the system and faults them in again each time, which costs more than the copying itself.
void recycle(std::string&& text);

// Takes the bytes out of `pending` up to an incomplete character at the very end, which stays
// pending for the next read. Sequences that are not UTF-8 are kept as they are: a file name in a
// diagnostic names the file by its bytes, and the owner makes text of the output for display.
std::string take_text(std::string& pending);

struct StartOutcome {
  enum class Kind { started, busy, failed };
  Kind kind = Kind::started;
  // for failed: "<reason> (os error N)", or when the system gave no thread for the run, "A thread
  // could not be started: <reason> (os error N)" (the child is then killed and reaped)
  std::string error;
  std::uint64_t run = 0;  // for started
};

// Long-running task processes by caller-chosen id, whose output the caller pulls in batches.
// Pulls are served one at a time, in the order their tickets were taken.
class Sessions {
 public:
  struct Shared;

  // A place in the line of pulls. One that is dropped unused gives its place up.
  class PullTicket {
   public:
    PullTicket(PullTicket&& other) noexcept;
    PullTicket& operator=(PullTicket&&) = delete;
    ~PullTicket();

   private:
    friend class Sessions;
    PullTicket(std::shared_ptr<Shared> shared, std::uint64_t number) : shared_(std::move(shared)), number_(number) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t number_ = 0;
  };

  // The turn of one pull; the next ticket's turn begins when it is dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class Sessions;
    Turn(std::shared_ptr<Shared> shared, std::uint64_t number) : shared_(std::move(shared)), number_(number) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t number_ = 0;
  };

  // How children are started; the tests hold a start there.
  using Spawner = std::function<std::expected<Spawned, SpawnError>(const SpawnRequest&)>;

  explicit Sessions(Spawner spawner = &proc::spawn);
  // Cancels what still runs; its threads finish on their own.
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The id is taken at once; the child and its threads are made without holding any lock the
  // other calls take, so a slow spawn delays no other thread's call. `before_output` runs once the
  // run has started, before any of its output can be pulled. A cancel that reaches a start under
  // way ends the run as soon as it has started; until then the id is busy but not running.
  StartOutcome start(const std::string& id, const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& cwd,
                     const std::vector<std::pair<std::string, std::string>>& env, EnvironmentRef environment = {},
                     std::move_only_function<void(std::uint64_t run)> before_output = nullptr);

  // Nothing when no event arrives within the wait.
  std::optional<Batch> next_batch(std::chrono::nanoseconds wait);

  // Takes a place in the line of pulls; the caller takes it when the pull is asked for.
  PullTicket take_ticket();
  // Waits until every earlier ticket's pull is done.
  Turn wait_turn(PullTicket ticket);
  // One pull during `turn`. It ends with nothing and takes nothing once `gone` is cancelled (the
  // caller is no longer there to receive it), or at once when `shutdown` came after its ticket.
  std::optional<Batch> next_batch(std::chrono::nanoseconds wait, const Turn& turn, const Cancel* gone = nullptr);

  // Runs `signal` once, as soon as a pull may find something (at once when something is queued).
  void when_ready(std::move_only_function<void()> signal);

  // Writes a line of the owner's own into a task's stream (stream 0). Never blocks, however full
  // the channel is, and keeps the lines in order.
  void log(std::string id, std::string text);

  bool cancel(const std::string& id);
  void cancel_all();
  bool is_running(const std::string& id) const;
  std::vector<std::string> running_ids() const;  // ascending byte order

  // Cancels every task and discards what is queued now, giving back the exits among it; the
  // exits of the cancelled tasks arrive later. Never waits for a pull: pulls whose tickets were
  // taken before it end at once.
  std::vector<Exit> shutdown();

 private:
  std::shared_ptr<Shared> shared_;
  Spawner spawner_;
};

}  // namespace tovran::proc::stream
