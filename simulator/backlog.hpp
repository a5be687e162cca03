#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "commands.hpp"

namespace tovran::simulator {

// The input commands read but not yet played, at most `capacity` of them. The host can send far
// faster than input plays (one scroll alone takes 60 ms), so a full backlog makes room by letting
// the oldest pointer move go: a scroll is dropped, a touch that the next queued touch moves on
// from is merged into it. Keys, text and lifts keep their place and order; when nothing can go,
// the newest command is the one dropped.
class InputBacklog {
 public:
  explicit InputBacklog(std::size_t capacity) : capacity_(capacity) {}

  // Queues a command. True when no drain is under way: the caller starts one, which pops until
  // the backlog is empty.
  bool push(InputCommand command);
  // The oldest command, or none once the backlog is empty (the drain then ends).
  std::optional<InputCommand> pop();
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex lock_;
  std::deque<InputCommand> commands_;
  bool draining_ = false;
};

}  // namespace tovran::simulator
