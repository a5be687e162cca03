#include "backlog.hpp"

#include <algorithm>

namespace tovran::simulator {
namespace {

// The oldest command that can give way: a scroll, or a touch that only moves the finger on to the
// touch queued right after it (a down or move followed by a down or move).
template <typename Commands>
auto first_pointer_move(Commands& commands) {
  for (auto it = commands.begin(); it != commands.end(); ++it) {
    if (std::holds_alternative<Scroll>(*it)) return it;
    const auto* touch = std::get_if<Touch>(&*it);
    if (!touch || touch->up || std::next(it) == commands.end()) continue;
    const auto* next = std::get_if<Touch>(&*std::next(it));
    if (next && !next->up) return it;
  }
  return commands.end();
}

}  // namespace

bool InputBacklog::push(InputCommand command) {
  std::lock_guard guard(lock_);
  commands_.push_back(std::move(command));
  if (commands_.size() > capacity_) {
    const auto move = first_pointer_move(commands_);
    commands_.erase(move != commands_.end() ? move : std::prev(commands_.end()));
  }
  if (draining_ || commands_.empty()) return false;
  draining_ = true;
  return true;
}

std::optional<InputCommand> InputBacklog::pop() {
  std::lock_guard guard(lock_);
  if (commands_.empty()) {
    draining_ = false;
    return std::nullopt;
  }
  InputCommand command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

std::size_t InputBacklog::size() const {
  std::lock_guard guard(lock_);
  return commands_.size();
}

}  // namespace tovran::simulator
