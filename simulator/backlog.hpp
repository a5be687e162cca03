#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include "commands.hpp"

namespace tovran::simulator {

// The input commands read but not yet played. The host can send far faster than input plays (one
// scroll alone takes 60 ms), so once more than `moves_after` commands wait, each new one lets the
// oldest pointer move go: a scroll is dropped, a touch move that the next queued move carries on
// from is merged into it. Keys, buttons, text and the press and lift of a touch are never dropped.
// The reader keeps reading while they wait, so a control line behind them is seen at once, until
// the commands held reach `byte_bound` (far past any burst a host writes); only then does it stop
// reading and the pipe push back on the host.
class InputBacklog {
 public:
  InputBacklog(std::size_t moves_after, std::size_t byte_bound);

  // Queues a command; never waits. True when no drain is under way: the caller starts one, which
  // pops until the backlog is empty.
  bool push(InputCommand command);
  // The oldest command, or none once the backlog is empty or closed (the drain then ends).
  std::optional<InputCommand> pop();
  std::size_t size() const;
  // The memory the queued commands hold, as `byte_bound` counts it.
  std::size_t bytes() const;
  // Whether the queued commands hold the byte bound: the reader reads no more until they do not.
  bool full() const;
  // End of input: what waits is dropped, and nothing is queued or handed out from now on.
  void close();

  // What one queued command counts against the byte bound.
  static std::size_t cost(const InputCommand& command);

 private:
  struct Queued {
    InputCommand command;
    bool move;  // a touch that moves a finger already down: it may merge into a move after it
  };
  using Commands = std::list<Queued>;

  void forget(Commands::iterator it);

  const std::size_t moves_after_, byte_bound_;
  mutable std::mutex lock_;
  Commands commands_;
  // The queued commands that may give way, oldest first: scrolls, and moves followed by a move.
  std::deque<Commands::iterator> movable_;
  std::size_t bytes_ = 0;
  // Whether the finger is down after the last command queued: a touch that is not a lift starts a
  // press when it is not, whatever its phase says.
  bool touching_ = false;
  bool draining_ = false;
  bool closed_ = false;
};

}  // namespace tovran::simulator
