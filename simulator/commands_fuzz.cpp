// Command lines from the host on any bytes, arriving in pieces of any size: no crash, what the
// line reader holds stays within its limit, every message the commands turn into stays on the
// screen and within a 32-bit usage, and the input backlog plays only commands it was given, in
// order, among them every command that is no pointer move: keys, buttons, text, and the press and
// lift of each touch.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "backlog.hpp"
#include "commands.hpp"

using namespace tovran::simulator;

namespace {

// Whether `part` is `whole` with some items left out.
bool subsequence(const std::vector<std::vector<Step>>& part, const std::vector<std::vector<Step>>& whole) {
  std::size_t at = 0;
  for (const auto& item : whole)
    if (at < part.size() && part[at] == item) ++at;
  return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size and a line limit small enough for inputs to pass it.
  const std::size_t piece = 1 + data[0] % 64, limit = 16 + data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  LineSplitter lines(limit);
  // A bound of a few keys: texts and keys reach it, and moves give way past four commands.
  const std::size_t bound = 6 * InputBacklog::cost(Key{});
  InputBacklog backlog(4, bound);
  // The messages of every command sent, of those never dropped, and of those played.
  std::vector<std::vector<Step>> sent, kept, played;
  bool touching = false;
  auto never_dropped = [&](const InputCommand& command) {
    if (std::holds_alternative<Scroll>(command)) {
      touching = false;
      return false;
    }
    const auto* touch = std::get_if<Touch>(&command);
    if (!touch) return true;
    const bool press = touch->phase == Touch::Phase::down || (touch->phase == Touch::Phase::move && !touching);
    touching = touch->phase != Touch::Phase::up;
    return press || touch->phase == Touch::Phase::up;
  };
  auto on_line = [&](std::string_view line) {
    if (line.size() > limit) std::abort();
    auto command = read_command(line);
    if (!command) return;
    auto input = read_input(*command);
    if (!input) return;
    if (const auto* text = std::get_if<Text>(&*input); text && text->units.size() > kTextLimit) std::abort();
    for (const Step& step : steps_for(*input)) {
      if (const auto* m = std::get_if<MouseMessage>(&step)) {
        if (!std::isfinite(m->x) || !std::isfinite(m->y) || m->x < 0 || m->x > 1 || m->y < 0 || m->y > 1) std::abort();
        if (m->kind != kTouchKind && m->kind != kLiftKind) std::abort();
      }
    }
    sent.push_back(steps_for(*input));
    if (never_dropped(*input)) kept.push_back(sent.back());
    const std::size_t cost = InputBacklog::cost(*input);
    backlog.push(std::move(*input));
    if (backlog.bytes() > bound + cost) std::abort();
    // Stands in for the drain, which plays while the reader waits at the bound.
    while (backlog.full()) played.push_back(steps_for(*backlog.pop()));
  };
  while (!bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    lines.feed(bytes.substr(0, n), on_line);
    bytes.remove_prefix(n);
    if (lines.pending() > limit) std::abort();
  }
  while (auto command = backlog.pop()) played.push_back(steps_for(*command));
  if (!subsequence(played, sent) || !subsequence(kept, played)) std::abort();
  if (backlog.bytes() != 0) std::abort();
  return 0;
}
