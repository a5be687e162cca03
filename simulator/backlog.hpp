#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "commands.hpp"

namespace tovran::simulator {

// The input commands read but not yet played, at most `capacity` of them. The host can send far
// faster than input plays (one scroll alone takes 60 ms), so a full backlog makes room by letting
// the oldest pointer move go: a scroll is dropped, a touch that the next queued touch moves on
// from is merged into it. Keys, buttons, text and lifts are never dropped: while the backlog is
// full of them, a push waits for the drain to play one, so the reader stops reading and the pipe
// pushes back on the host.
class InputBacklog {
 public:
  explicit InputBacklog(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Queues a command, first waiting while there is no room for it (see has_room). True when no
  // drain is under way: the caller starts one, which pops until the backlog is empty. Whenever
  // commands are queued a drain is under way, so the wait ends.
  bool push(InputCommand command);
  // The oldest command, or none once the backlog is empty (the drain then ends).
  std::optional<InputCommand> pop();
  std::size_t size() const;
  // Whether a push of `incoming` now would queue it without waiting: the backlog is below its
  // capacity, or a pointer move can give way (one queued, the incoming scroll itself, or the last
  // queued touch when a touch comes).
  bool has_room(const InputCommand& incoming) const;

 private:
  bool room(const InputCommand& incoming) const;

  std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable popped_;
  std::deque<InputCommand> commands_;
  bool draining_ = false;
};

}  // namespace tovran::simulator
