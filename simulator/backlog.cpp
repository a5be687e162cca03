#include "backlog.hpp"

#include <algorithm>

namespace tovran::simulator {
namespace {

// A touch down or move: one followed by another only moves the finger on, and can merge into it.
bool moves(const InputCommand& command) {
  const auto* touch = std::get_if<Touch>(&command);
  return touch && !touch->up;
}

// The oldest command that can give way: a scroll, or a touch that the touch queued right after it
// moves on from.
template <typename Commands>
auto first_pointer_move(Commands& commands) {
  for (auto it = commands.begin(); it != commands.end(); ++it) {
    if (std::holds_alternative<Scroll>(*it)) return it;
    if (moves(*it) && std::next(it) != commands.end() && moves(*std::next(it))) return it;
  }
  return commands.end();
}

}  // namespace

bool InputBacklog::room(const InputCommand& incoming) const {
  if (commands_.size() < capacity_ || std::holds_alternative<Scroll>(incoming)) return true;
  if (first_pointer_move(commands_) != commands_.end()) return true;
  // The last queued touch merges into an incoming one.
  return moves(commands_.back()) && moves(incoming);
}

bool InputBacklog::push(InputCommand command) {
  std::unique_lock guard(lock_);
  popped_.wait(guard, [&] { return room(command); });
  commands_.push_back(std::move(command));
  // There was room: a command that can give way is among these now.
  if (commands_.size() > capacity_) commands_.erase(first_pointer_move(commands_));
  if (draining_) return false;
  draining_ = true;
  return true;
}

std::optional<InputCommand> InputBacklog::pop() {
  std::optional<InputCommand> command;
  {
    std::lock_guard guard(lock_);
    if (commands_.empty()) {
      draining_ = false;
      return std::nullopt;
    }
    command = std::move(commands_.front());
    commands_.pop_front();
  }
  popped_.notify_all();
  return command;
}

std::size_t InputBacklog::size() const {
  std::lock_guard guard(lock_);
  return commands_.size();
}

bool InputBacklog::has_room(const InputCommand& incoming) const {
  std::lock_guard guard(lock_);
  return room(incoming);
}

}  // namespace tovran::simulator
