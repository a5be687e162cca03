#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovran::proc::stream {

// Stream numbers of a chunk.
inline constexpr std::uint8_t kSystem = 0;  // lines the owner logs into a task
inline constexpr std::uint8_t kStdout = 1;
inline constexpr std::uint8_t kStderr = 2;

struct Chunk {
  std::string id;
  std::string text;
  std::uint8_t stream = kStdout;
};

struct Exit {
  std::string id;
  std::optional<std::int32_t> code;  // present only for a normal exit
  bool cancelled = false;
};

using Event = std::variant<Chunk, Exit>;

// One pull of output and exits, each list in arrival order.
struct Batch {
  std::vector<Chunk> chunks;
  std::vector<Exit> exits;
};

// Adds the event to the batch, merging a chunk into the last one when it has the same task and
// stream. Gives the text bytes the event added.
std::size_t push(Batch& batch, Event event);

// Takes the decodable text out of `pending`: invalid sequences become U+FFFD, and only an
// incomplete character at the very end stays pending for the next read.
std::string take_text(std::string& pending);

struct StartOutcome {
  enum class Kind { started, busy, failed };
  Kind kind = Kind::started;
  std::string error;  // for failed: "<reason> (os error N)"
};

// Long-running task processes by caller-chosen id, whose output the caller pulls in batches.
class Sessions {
 public:
  Sessions();
  // Cancels what still runs; its threads finish on their own.
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  StartOutcome start(const std::string& id, const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& cwd,
                     const std::vector<std::pair<std::string, std::string>>& env);

  // Nothing when no event arrives within the wait.
  std::optional<Batch> next_batch(std::chrono::nanoseconds wait);

  // Writes a line of the owner's own into a task's stream (stream 0). Never blocks, however full
  // the channel is, and keeps the lines in order.
  void log(std::string id, std::string text);

  bool cancel(const std::string& id);
  void cancel_all();
  bool is_running(const std::string& id) const;
  std::vector<std::string> running_ids() const;  // ascending byte order

  // Cancels every task and discards what is queued now; their exits arrive later.
  void shutdown();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovran::proc::stream
