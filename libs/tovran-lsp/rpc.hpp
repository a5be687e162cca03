#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovran-lsp/child.hpp"
#include "tovran-lsp/environment.hpp"
#include "tovran-lsp/framing.hpp"
#include "tovran-lsp/message.hpp"
#include "tovran-lsp/outbox.hpp"
#include "tovran-lsp/queue.hpp"

namespace tovran::lsp {

using std::chrono::milliseconds;

inline constexpr std::size_t OUTBOX_BOUND = 8192;
inline constexpr std::size_t INCOMING_BOUND = 1024;
inline constexpr std::size_t STDERR_KEPT = 8192;

// Carries exactly one outcome from the reader thread to one request: kept for a caller that
// waits, or handed to `done` on the thread that fills the slot.
class ReplySlot {
 public:
  using Outcome = std::expected<Json, RpcError>;
  using Done = std::move_only_function<void(Outcome)>;
  ReplySlot() = default;
  explicit ReplySlot(Done done) : done_(std::move(done)) {}

  // The first outcome counts; later ones are dropped.
  void fill(Outcome outcome);
  std::optional<Outcome> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  std::optional<Outcome> outcome_;
  bool handed_ = false;  // `done` has taken the outcome
  Done done_;
};

// Runs a job at a time (or drops it with its event loop) without holding a thread meanwhile; the
// caller's event loop provides it.
using Timer = std::function<void(std::chrono::steady_clock::time_point, std::move_only_function<void()>)>;

// Requests waiting for replies, shared between callers, the reader thread and the timer.
struct Pending {
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, int64_t>;
  struct Entry {
    std::shared_ptr<ReplySlot> slot;
    std::optional<Deadlines::iterator> deadline;  // set when nobody waits: the timer ends it
  };
  std::mutex mutex;
  std::map<int64_t, Entry> slots;
  // One timer serves every request nobody waits for: it is set for the earliest deadline and, as
  // later requests come with later deadlines, is rarely set again, so a request costs no wake-up
  // of the timer's thread. Replies take their deadlines out; the timer is left to fire early.
  Deadlines deadlines;
  std::optional<std::chrono::steady_clock::time_point> armed;  // when the timer fires, if set
  Timer timer;
  // Reads what already arrived before the timer judges requests past their deadline, so a reply
  // that came in time is not taken for a time-out because a busy loop left it unread. A reader
  // already at work is not waited for: it settles what it reads, and a reply it is still reading
  // when the timer fires may yet time out.
  std::function<void()> read_arrived;
  bool reader_ended = false;
};

// Reads one server's output and hands what comes to the waiting requests and the incoming queue.
// The connection's reader thread reads, or, for as long as it asks, an event loop of the host's
// (`adopt`): that loop is woken by the pipe itself and takes small messages on its own thread,
// so a reply costs no wake-up of a thread in between. Whatever must not hold that loop up (a large
// body, a full incoming queue, the end of the output) goes back to the thread, which hands the
// reading to the loop again once it is through. The thread watches the pipe meanwhile: output
// the loop leaves unread for `stall_grace` (its JS thread is busy) is read by the thread, which
// keeps the reading until the loop shows it runs again, so a busy loop never holds up replies
// and events for other threads, nor lets a reply that came in time turn into a time-out.
class Reading {
 public:
  // Bodies this large or larger are read and parsed by the thread.
  static constexpr std::size_t LOOP_BODY_LIMIT = 64 * 1024;
  // A server that writes on as fast as the loop reads would hold it in one turn; past this many
  // messages in a turn the thread reads on.
  static constexpr std::size_t LOOP_TURN_MESSAGES = 256;
  enum class State { thread, loop, ended };
  static constexpr std::chrono::milliseconds STALL_GRACE{10};

  Reading(Fd output, std::shared_ptr<Pending> pending, std::shared_ptr<Queue<Incoming>> incoming,
          std::chrono::milliseconds stall_grace = STALL_GRACE);

  // The loop that calls this will read when `state()` says so. `wake` runs on any thread, under
  // this object's lock, whenever the state changed under the loop: the thread handed the reading
  // to it, or the reading ended. False when another loop holds the reading or it has ended.
  bool adopt(std::function<void()> wake);
  // The loop stops reading and is woken no more; the thread reads again. The loop still holds the
  // output's descriptor (it may still name it to its poller) until `let_go`.
  void release();
  void let_go();
  // No loop holds the reading and it has not ended: `adopt` would take it.
  bool free_for_loop();
  State state();
  int fd() const { return fd_.get(); }
  // The loop's turn once the output is readable: false when the thread reads from now on.
  bool turn();
  // The loop runs (its wake-up came): a reading the thread took from it for being idle goes back.
  void awake();
  // Reads what has arrived, on the calling thread, while a loop holds the reading and nobody is
  // reading now; what the loop would leave to the thread is left to it.
  void catch_up();
  // The reader thread's work, until the output ends.
  void run_thread();

 private:
  enum class Turn { waiting, thread, ended };
  Turn pump(bool on_thread);
  Turn pump_locked(bool on_thread);
  // A pump off the reader thread, under `pumping_`; false when the reading goes to the thread.
  bool pump_aside();
  // While the loop holds the reading: waits for output, and takes the reading when the loop
  // leaves it unread for the grace.
  void watch_loop();
  // Waits for a nudge and, with `output`, for the output to be readable; a nudge counts first.
  enum class Woken { nudged, readable, timed_out };
  Woken wait(bool output, int timeout_ms);
  void nudge();
  // false once nobody takes incoming messages.
  bool dispatch(std::string body, bool on_thread);
  void give_to_thread_locked();
  void hand_back();
  void finish(const RpcError& end);
  void close_locked();

  Fd fd_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<Queue<Incoming>> incoming_;

  std::mutex pumping_;  // one reader at a time; held for a whole pump
  FrameReader reader_;
  bool drained_ = false;                // the last read found the pipe emptied; poll before reading again
  std::optional<Incoming> held_;        // found no room on the loop; the thread puts it
  std::exception_ptr failure_;          // thrown on the loop; the thread ends the reading with it
  bool receiver_gone_ = false;

  const std::chrono::milliseconds stall_grace_;
  Fd nudge_;                           // an eventfd that wakes the thread from its poll
  std::atomic<uint64_t> loop_turns_{0};

  std::mutex mutex_;
  bool on_loop_ = false;               // the loop reads now
  bool loop_idle_ = false;             // the thread took the reading from a loop that left it unread
  std::function<void()> wake_;         // set while a loop wants the reading
  bool loop_holds_ = false;            // between `adopt` and `let_go`
  bool ended_ = false;
};

struct StderrTail {
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::string bytes;
  bool ended = false;
};

// JSON-RPC over one server's standard streams. Its three threads are detached and hold only the
// shared outbox, reading, queues and maps, so the last owner of the connection may let go on any thread.
class Connection {
 public:
  // `program` without "/" is looked up in the PATH of `base` with `extra` over it, here in the
  // parent; the child runs exactly the path found, in `cwd`, with `base` and `extra` as its
  // whole environment.
  static std::expected<std::unique_ptr<Connection>, std::string> start(const std::string& program,
                                                                       const std::vector<std::string>& args,
                                                                       const std::string& cwd, const Pairs& extra,
                                                                       const Environment& base);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<void, RpcError> send(const Json& message);
  std::expected<Json, RpcError> request(const std::string& method, const Json& params, milliseconds limit);
  // The same request without waiting: `done` gets its outcome on the reader's thread, or, when the
  // limit passes first, on the timer's (the server is then asked to cancel it), or at once when it
  // cannot be sent. The connection sets its deadlines with the latest `timer` given.
  void request(const std::string& method, const Json& params, milliseconds limit, ReplySlot::Done done,
               const Timer& timer);
  std::expected<void, RpcError> notify(const std::string& method, const Json& params);
  std::expected<void, RpcError> respond(const Json& id, const Json& result);
  std::expected<void, RpcError> respond_error(const Json& id, int64_t code, const std::string& message);

  std::optional<Incoming> next_incoming(milliseconds wait);
  std::optional<std::string> stderr_tail();
  // Waits up to `wait` for the child's standard error to end, so a server that failed as it
  // started has its last words in the tail.
  void settle_stderr(milliseconds wait);
  void close_input();
  // Ends the server for good: waiting requests fail with `error`, later ones find it stopped, and
  // the child is killed.
  void fail(const RpcError& error);
  bool is_running();
  void terminate(milliseconds grace);

  pid_t pid() const { return pid_; }
  const std::shared_ptr<Reading>& reading() const { return reading_; }

 private:
  Connection(pid_t pid) : pid_(pid), child_(pid) {}
  // Enters `slot` under a new id and sends the request; gives the id, or why it was not sent
  // (the slot is then out again).
  // With `timer`, the request's limit is kept by the connection's timer rather than its caller.
  std::expected<int64_t, RpcError> enter(const std::string& method, const Json& params,
                                         const std::shared_ptr<ReplySlot>& slot, const Timer* timer,
                                         milliseconds limit);
  // Queues an encoded message for the server.
  std::expected<void, RpcError> deliver(std::expected<std::string, RpcError> body);

  const pid_t pid_;
  std::mutex child_mutex_;
  ChildProcess child_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<Pending> pending_;
  std::mutex incoming_mutex_;
  std::shared_ptr<Queue<Incoming>> incoming_;
  std::shared_ptr<StderrTail> stderr_;
  std::shared_ptr<Reading> reading_;
  std::atomic<int64_t> next_id_{1};
};

// The first three lines of the kept standard error, each trimmed, joined by spaces; nothing when
// it holds only white space.
std::optional<std::string> summarize_stderr(std::string_view bytes);

}  // namespace tovran::lsp
