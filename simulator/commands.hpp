#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovran::simulator {

using Json = nlohmann::json;

// Splits standard input into lines at each line feed; bytes after the last one wait for more.
class LineSplitter {
 public:
  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1)
      on_line(std::string_view(pending_).substr(start, lf - start));
    pending_.erase(0, start);
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

// A command line as the object it holds and its "t"; anything else is ignored (nothing).
struct Command {
  std::string name;
  Json object;
};
std::optional<Command> read_command(std::string_view line);

// The input commands, read strictly: a member of the wrong kind, or a number that is not finite
// (or a key usage outside 0 to 4294967295), makes the whole command do nothing.
struct Touch {
  bool up = false;
  double x = 0, y = 0;
};
struct Scroll {
  double x = 0, y = 0, dy = 0;
};
struct Button {
  std::string name;
};
struct Key {
  std::uint32_t usage = 0;
};
struct Text {
  std::u16string units;
};
using InputCommand = std::variant<Touch, Scroll, Button, Key, Text>;
std::optional<InputCommand> read_input(const Command& command);

// One step of delivering an input command: a message to send, or a pause.
struct MouseMessage {
  double x, y;
  std::uint32_t kind;  // 1 down or move, 2 up
  bool operator==(const MouseMessage&) const = default;
};
struct ButtonMessage {
  std::uint32_t code, direction;  // 1 press, 2 release
  bool operator==(const ButtonMessage&) const = default;
};
struct KeyMessage {
  std::uint32_t usage, direction;  // 1 down, 2 up
  bool operator==(const KeyMessage&) const = default;
};
struct Pause {
  std::uint32_t microseconds;
  bool operator==(const Pause&) const = default;
};
using Step = std::variant<MouseMessage, ButtonMessage, KeyMessage, Pause>;
std::vector<Step> steps_for(const InputCommand& command);

// The key usage of a position in the character tables (0x32 is skipped).
std::uint32_t usage_for(std::size_t position);

}  // namespace tovran::simulator
