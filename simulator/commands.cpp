#include "commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tovran::simulator {
namespace {

constexpr std::uint32_t kScrollPause = 12000, kSwitcherPause = 90000;
constexpr double kScrollLimit = 0.45;
constexpr std::size_t kButtonNameLimit = 16;
constexpr std::uint32_t kShift = 0xE1;

// The characters of the US keyboard table, by position; the shifted column in the same order.
constexpr std::u16string_view kPlain =
    u"abcdefghijklmnopqrstuvwxyz1234567890\n\x1b\x08\t -=[]\\;'`,./";
constexpr std::u16string_view kShifted =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()\n\x1b\x08\t _+{}|:\"~<>?";
static_assert(kPlain.size() == 52 && kShifted.size() == 52);

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// A coordinate: a number, or text holding one; missing reads 0. Anything else, or a value that is
// not finite, gives nothing.
std::optional<double> coordinate(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0.0;
  double v;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Text member, read in place: missing gives an empty optional inside; a member of another kind
// gives nothing.
std::optional<std::optional<std::string_view>> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string_view>();
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string_view>(it->get_ref<const std::string&>());
}

// The first `limit` UTF-16 units of the text, converted no further: a long text costs no more than
// the part that is typed.
std::u16string utf16_units(std::string_view s, std::size_t limit) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size() && out.size() < limit;) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) c = b, n = 1;
    else if ((b >> 5) == 6) c = b & 0x1f, n = 2;
    else if ((b >> 4) == 14) c = b & 0x0f, n = 3;
    else c = b & 0x07, n = 4;
    if (i + n > s.size()) break;  // the JSON reader only hands over valid UTF-8
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += n;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3ff)));
    }
  }
  if (out.size() > limit) out.pop_back();  // the cut falls between the two halves of a pair
  return out;
}

void key_press(std::vector<Step>& out, std::uint32_t usage) {
  out.push_back(KeyMessage{usage, kPress});
  out.push_back(KeyMessage{usage, kRelease});
}

void button_press(std::vector<Step>& out, std::uint32_t code) {
  out.push_back(ButtonMessage{code, kPress});
  out.push_back(ButtonMessage{code, kRelease});
}

}  // namespace

std::optional<Command> read_command(std::string_view line) {
  bool too_deep = false;
  // The reader keeps its own stack, so a deep line is read without recursion; a value past the
  // limit is skipped unbuilt, and the line is refused.
  auto depth_check = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= kDepthLimit)
      too_deep = true;
    return !too_deep;
  };
  Json object = Json::parse(line.begin(), line.end(), depth_check, /*allow_exceptions=*/false);
  if (too_deep || object.is_discarded() || !object.is_object()) return std::nullopt;
  auto t = object.find("t");
  if (t == object.end() || !t->is_string()) return std::nullopt;
  std::string name = t->get<std::string>();
  return Command{std::move(name), std::move(object)};
}

std::optional<InputCommand> read_input(const Command& command) {
  const Json& o = command.object;
  if (command.name == "touch") {
    auto phase = text_member(o, "phase");
    auto x = coordinate(o, "x"), y = coordinate(o, "y");
    if (!phase || !x || !y) return std::nullopt;
    const auto kind = *phase == "up" ? Touch::Phase::up : *phase == "down" ? Touch::Phase::down : Touch::Phase::move;
    return Touch{kind, *x, *y};
  }
  if (command.name == "scroll") {
    auto x = coordinate(o, "x"), y = coordinate(o, "y"), dy = coordinate(o, "dy");
    if (!x || !y || !dy) return std::nullopt;
    return Scroll{*x, *y, *dy};
  }
  if (command.name == "button") {
    auto name = text_member(o, "name");
    if (!name) return std::nullopt;
    // A name longer than any button's presses nothing, and is not held while the command waits.
    const std::string_view n = name->value_or("");
    return Button{std::string(n.size() <= kButtonNameLimit ? n : std::string_view())};
  }
  if (command.name == "key") {
    auto it = o.find("usage");
    if (it == o.end()) return Key{0};
    if (!it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // Sent as given, but a value that is no 32-bit usage at all cannot be sent.
    if (!std::isfinite(v) || v < 0 || v > 4294967295.0) return std::nullopt;
    return Key{static_cast<std::uint32_t>(v)};
  }
  if (command.name == "text") {
    auto text = text_member(o, "text");
    if (!text) return std::nullopt;
    return Text{utf16_units(text->value_or(""), kTextLimit)};
  }
  return std::nullopt;
}

std::uint32_t usage_for(std::size_t position) {
  return position < 46 ? static_cast<std::uint32_t>(0x04 + position) : static_cast<std::uint32_t>(0x33 + (position - 46));
}

std::vector<Step> steps_for(const InputCommand& command) {
  std::vector<Step> out;
  if (const auto* t = std::get_if<Touch>(&command)) {
    out.push_back(MouseMessage{clamp(t->x, 0, 1), clamp(t->y, 0, 1), t->phase == Touch::Phase::up ? kLiftKind : kTouchKind});
  } else if (const auto* s = std::get_if<Scroll>(&command)) {
    const double d = clamp(s->dy, -kScrollLimit, kScrollLimit);
    const double y0 = clamp(s->y + 0.5 * d, 0.05, 0.95);
    const double x = clamp(s->x, 0, 1);
    out.push_back(MouseMessage{x, y0, kTouchKind});
    out.push_back(Pause{kScrollPause});
    for (int k = 1; k <= 5; ++k) {
      out.push_back(MouseMessage{x, clamp(y0 - k * d / 5, 0, 1), kTouchKind});
      if (k < 5) out.push_back(Pause{kScrollPause});
    }
    out.push_back(MouseMessage{x, clamp(y0 - d, 0, 1), kLiftKind});
  } else if (const auto* b = std::get_if<Button>(&command)) {
    if (b->name == "home") {
      button_press(out, 0);
    } else if (b->name == "switcher") {
      button_press(out, 0);
      out.push_back(Pause{kSwitcherPause});
      button_press(out, 0);
    } else if (b->name == "lock") {
      button_press(out, 1);
    } else if (b->name == "side") {
      button_press(out, 3000);
    } else if (b->name == "siri") {
      button_press(out, 4194306);
    }
  } else if (const auto* k = std::get_if<Key>(&command)) {
    key_press(out, k->usage);
  } else if (const auto* text = std::get_if<Text>(&command)) {
    const std::u16string_view units = std::u16string_view(text->units).substr(0, kTextLimit);
    for (char16_t unit : units) {
      if (auto p = kPlain.find(unit); p != std::u16string_view::npos) {
        key_press(out, usage_for(p));
      } else if (auto q = kShifted.find(unit); q != std::u16string_view::npos) {
        out.push_back(KeyMessage{kShift, kPress});
        key_press(out, usage_for(q));
        out.push_back(KeyMessage{kShift, kRelease});
      }
    }
  }
  return out;
}

}  // namespace tovran::simulator
