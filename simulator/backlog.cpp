#include "backlog.hpp"

#include <iterator>

namespace tovran::simulator {

InputBacklog::InputBacklog(std::size_t moves_after, std::size_t byte_bound)
    : moves_after_(moves_after ? moves_after : 1), byte_bound_(byte_bound) {}

std::size_t InputBacklog::cost(const InputCommand& command) {
  // A list node: the command, its flag and two links; then what its text holds on the heap.
  std::size_t bytes = sizeof(Queued) + 2 * sizeof(void*);
  if (const auto* text = std::get_if<Text>(&command)) bytes += (text->units.capacity() + 1) * sizeof(char16_t);
  if (const auto* button = std::get_if<Button>(&command)) bytes += button->name.capacity() + 1;
  return bytes;
}

bool InputBacklog::push(InputCommand command) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  bool move = false;
  if (const auto* touch = std::get_if<Touch>(&command)) {
    move = touch->phase == Touch::Phase::move && touching_;
    touching_ = touch->phase != Touch::Phase::up;
  }
  const bool scroll = std::holds_alternative<Scroll>(command);
  if (scroll) touching_ = false;  // a scroll lifts where it ends
  // The queued move before this one is now followed by a move, and may merge into it.
  if (move && !commands_.empty() && commands_.back().move) movable_.push_back(std::prev(commands_.end()));
  bytes_ += cost(command);
  commands_.push_back({std::move(command), move});
  if (scroll) movable_.push_back(std::prev(commands_.end()));
  if (commands_.size() > moves_after_ && !movable_.empty()) {
    const auto oldest = movable_.front();
    movable_.pop_front();
    forget(oldest);
  }
  if (draining_) return false;
  draining_ = true;
  return true;
}

void InputBacklog::forget(Commands::iterator it) {
  bytes_ -= cost(it->command);
  commands_.erase(it);
}

std::optional<InputCommand> InputBacklog::pop() {
  std::lock_guard guard(lock_);
  if (closed_ || commands_.empty()) {
    draining_ = false;
    return std::nullopt;
  }
  const auto first = commands_.begin();
  if (!movable_.empty() && movable_.front() == first) movable_.pop_front();
  bytes_ -= cost(first->command);  // counted before the move empties its text
  std::optional<InputCommand> command(std::move(first->command));
  commands_.erase(first);
  return command;
}

std::size_t InputBacklog::size() const {
  std::lock_guard guard(lock_);
  return commands_.size();
}

std::size_t InputBacklog::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

bool InputBacklog::full() const {
  std::lock_guard guard(lock_);
  return bytes_ >= byte_bound_;
}

void InputBacklog::close() {
  std::lock_guard guard(lock_);
  // What waits is left where it is: the process ends right after, and freeing it would only delay that.
  closed_ = true;
}

}  // namespace tovran::simulator
