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

// The longest command line kept. Real commands are a few hundred bytes (a full "text" at most some
// kilobytes); a longer line is unusable and dropped without being held.
inline constexpr std::size_t kLineLimit = 4 << 20;

// Splits standard input into lines at each line feed; bytes after the last one wait for more.
// Only the bytes that arrive are searched, so a line fed in many pieces costs its length once. A
// line longer than the limit is dropped whole, and what is held never exceeds the limit.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = kLineLimit) : limit_(limit) {}

  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
      const std::string_view end = chunk.substr(0, lf);
      if (!overlong_ && pending_.size() + end.size() <= limit_) {
        if (pending_.empty()) {
          on_line(end);
        } else {
          pending_.append(end);
          on_line(std::string_view(pending_));
        }
      }
      pending_.clear();
      overlong_ = false;
    }
    if (overlong_) return;
    if (pending_.size() + chunk.size() > limit_) {
      overlong_ = true;
      std::string().swap(pending_);
    } else {
      pending_.append(chunk);
    }
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::size_t limit_;
  std::string pending_;
  bool overlong_ = false;  // the line under way is past the limit: skip to its line feed
};

// A command line as the object it holds and its "t"; anything else is ignored (nothing), and so is
// an object nested deeper than kDepthLimit (copying or walking one would recurse that deep).
inline constexpr int kDepthLimit = 64;
struct Command {
  std::string name;
  Json object;
};
std::optional<Command> read_command(std::string_view line);

// The input commands, read strictly: a member of the wrong kind, or a number that is not finite
// (or a key usage outside 0 to 4294967295), makes the whole command do nothing.
struct Touch {
  // "down" and "up" as sent; any other phase (or none) is a move.
  enum class Phase { move, down, up };
  Phase phase = Phase::move;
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
  std::u16string units;  // at most the first kTextLimit units of the text
};
inline constexpr std::size_t kTextLimit = 1000;
using InputCommand = std::variant<Touch, Scroll, Button, Key, Text>;
std::optional<InputCommand> read_input(const Command& command);

// One step of delivering an input command: a message to send, or a pause.
inline constexpr std::uint32_t kTouchKind = 1, kLiftKind = 2;  // mouse kinds: down or move, up
inline constexpr std::uint32_t kPress = 1, kRelease = 2;        // button and key directions
struct MouseMessage {
  double x, y;
  std::uint32_t kind;
  bool operator==(const MouseMessage&) const = default;
};
struct ButtonMessage {
  std::uint32_t code, direction;
  bool operator==(const ButtonMessage&) const = default;
};
struct KeyMessage {
  std::uint32_t usage, direction;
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
