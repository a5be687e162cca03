#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "annexb.hpp"
#include "backlog.hpp"
#include "commands.hpp"
#include "controls.hpp"
#include "iphone.hpp"
#include "latest.hpp"
#include "queue.hpp"
#include "records.hpp"
#include "screen.hpp"

namespace tovran::simulator {
namespace {

using namespace std::string_literals;

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(AnnexB, LengthPrefixedUnitsBecomeStartCodes) {
  const std::string start = std::string(kStartCode);
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"two units", be32(2) + "ab" + be32(1) + "c", start + "ab" + start + "c"},
      {"empty unit", be32(0) + be32(1) + "x", start + start + "x"},
      {"overrun keeps the units before", be32(1) + "a" + be32(9) + "short", start + "a"},
      {"huge length", be32(0xffffffff) + "abc", ""},
      {"three trailing bytes", be32(1) + "a" + "\0\0\1"s, start + "a"},
      {"nothing", "", ""},
      {"shorter than a length", "\0\0"s, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_annex_b(out, c.in);
    EXPECT_EQ(out, c.out) << c.what;
  }
  EXPECT_EQ(access_unit(true, {"SPS", "PPS"}, be32(1) + "I"), start + "SPS" + start + "PPS" + start + "I");
  EXPECT_EQ(access_unit(false, {"SPS", "PPS"}, be32(1) + "P"), start + "P");
  EXPECT_EQ(access_unit(false, {"SPS"}, "ab"), "") << "a non-keyframe shorter than 4 bytes gives an empty payload";
}

TEST(Records, TypeLengthPayload) {
  EXPECT_EQ(record('S', "{}"), "S"s + be32(2) + "{}");
  EXPECT_EQ(record('V', ""), "V"s + be32(0));
  EXPECT_EQ(record('E', std::string(300, 'x')).substr(0, 5), "E"s + be32(300));
}

TEST(ShortenLoadError, FirstReasonAndLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"dlopen(/A/SimulatorKit, 0x0001): tried: '/A/SimulatorKit' (no such file), '/B/SimulatorKit' (mach-o file, but is an "
       "incompatible architecture)",
       "no such file"},
      {"dlopen(/A/K, 1): tried: '/A/K' (code signature invalid (errno=1))", "code signature invalid (errno=1)"},
      {"dlopen(/A/K, 1): symbol not found", "symbol not found"},
      {"dlopen(/A/K, 1) without the marker", "dlopen(/A/K, 1) without the marker"},
      {"tried: '/A/K' no parenthesis", "tried: '/A/K' no parenthesis"},
      {"tried: '/A/K' (", "tried: '/A/K' ("},
      {"/lib/x.so: invalid ELF header", "/lib/x.so: invalid ELF header"},
      {std::string(300, 'a'), std::string(240, 'a')},
      {std::string(239, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(239, 'a')},  // a pair does not fit in the last unit
      {std::string(238, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9", std::string(238, 'a') + "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen::shorten_load_error(c.in), c.out) << c.in;
}

TEST(HexOnly, KeepsHexDigitsLowerCased) {
  EXPECT_EQ(iphone::hex_only("00008110-001A2B3C4D5E"), "00008110001a2b3c4d5e");
  EXPECT_EQ(iphone::hex_only("ghij-XYZ"), "");
  EXPECT_EQ(iphone::hex_only(""), "");
  EXPECT_EQ(iphone::hex_only("aBcDeF\xC3\xA9"), "abcdef");
}

TEST(LineSplitter, LinesAcrossReads) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto take = [&](std::string_view l) { lines.emplace_back(l); };
  s.feed("{\"t\":\"ke", take);
  EXPECT_TRUE(lines.empty());
  s.feed("yframe\"}\n{\"t\":\"pause\"}\r\n\nrest", take);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"t\":\"keyframe\"}", "{\"t\":\"pause\"}\r", ""}));
  EXPECT_EQ(s.pending(), 4u);
}

TEST(LineSplitter, ALineOverTheLimitIsDroppedWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"exactly the limit", {"12345678\n"}, {"12345678"}},
      {"exactly the limit, in pieces", {"1234", "5678", "\nx\n"}, {"12345678", "x"}},
      {"one past in one piece", {"123456789\nnext\n"}, {"next"}},
      {"past the limit in pieces, then a line", {"1234", "5678", "9abc", "def\nnext\n"}, {"next"}},
      {"past the limit while pending, line feed later", {"12345", "6789ab", "cd", "\n", "ok\n"}, {"ok"}},
      {"lines before the long one stay", {"a\nb\n12345", "6789\nc\n"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    LineSplitter s(8);
    std::vector<std::string> lines;
    for (const auto& piece : c.pieces) {
      s.feed(piece, [&](std::string_view l) { lines.emplace_back(l); });
      EXPECT_LE(s.pending(), 8u) << c.what;
    }
    EXPECT_EQ(lines, c.lines) << c.what;
  }

  // At the real limit: a line of many megabytes, fed as reads deliver it, is never held.
  LineSplitter s;
  std::vector<std::string> lines;
  const std::string piece(65536, 'x');
  for (std::size_t fed = 0; fed <= kLineLimit; fed += piece.size()) {
    s.feed(piece, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_LE(s.pending(), kLineLimit);
  }
  EXPECT_EQ(s.pending(), 0u) << "nothing of an overlong line is kept";
  s.feed("tail\n{\"t\":\"pause\"}\n", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, std::vector<std::string>{"{\"t\":\"pause\"}"});
}

TEST(ReadCommand, OnlyObjectsWithATextT) {
  struct Case {
    const char* line;
    std::optional<std::string> name;
  } cases[] = {
      {R"({"t":"keyframe"})", "keyframe"}, {"{\"t\":\"pause\"}\r", "pause"}, {R"( {"t":"x","a":1} )", "x"},
      {R"(["t","keyframe"])", std::nullopt}, {"7", std::nullopt},          {"", std::nullopt},
      {"{bad", std::nullopt},              {R"({"t":1})", std::nullopt},   {R"({"a":"keyframe"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto command = read_command(c.line);
    EXPECT_EQ(command ? std::optional(command->name) : std::nullopt, c.name) << c.line;
  }
}

TEST(ReadCommand, DeepLinesAreRefusedUnbuilt) {
  auto nested = [](std::size_t depth, char open, char close) {
    return R"({"t":"key","a":)" + std::string(depth, open) + std::string(depth, close) + "}";
  };
  struct Case {
    std::string what, line;
    bool read;
  } cases[] = {
      {"arrays just within", nested(kDepthLimit - 1, '[', ']'), true},
      {"arrays one too deep", nested(kDepthLimit, '[', ']'), false},
      {"70,000 arrays", nested(70000, '[', ']'), false},
      {"deep and unclosed", R"({"t":"key","a":)" + std::string(70000, '['), false},
      {"objects one too deep", R"({"t":"key","a":)" + [] {
         std::string v = "1";
         for (int i = 0; i < kDepthLimit; ++i) v = R"({"b":)" + v + "}";
         return v;
       }() + "}", false},
      {"brackets inside text are not depth", R"({"t":"key","a":")" + std::string(70000, '[') + R"("})", true},
  };
  for (const auto& c : cases) {
    auto command = read_command(c.line);
    EXPECT_EQ(command.has_value(), c.read) << c.what;
    // What is read is an object safe to copy: the input queue once copied each command.
    if (command) {
      EXPECT_EQ(Command(*command).name, "key") << c.what;
    }
  }
}

std::vector<Step> steps(const char* line) {
  auto command = read_command(line);
  if (!command) return {};
  auto input = read_input(*command);
  return input ? steps_for(*input) : std::vector<Step>{};
}

TEST(Input, TouchesClampAndOnlyUpLifts) {
  using V = std::vector<Step>;
  struct Case {
    const char* line;
    V expected;
  } cases[] = {
      {R"({"t":"touch","phase":"down","x":1.5,"y":-0.2})", V{MouseMessage{1, 0, 1}}},
      {R"({"t":"touch","x":0.25,"y":0.5})", V{MouseMessage{0.25, 0.5, 1}}},
      {R"({"t":"touch","phase":"up","x":"0.5","y":"0.75"})", V{MouseMessage{0.5, 0.75, 2}}},
      {R"({"t":"touch","phase":"move"})", V{MouseMessage{0, 0, 1}}},
      // A member of the wrong kind, or a number that is not finite, does nothing.
      {R"({"t":"touch","phase":1,"x":0.5,"y":0.5})", V{}},
      {R"({"t":"touch","x":[1],"y":0.5})", V{}},
      {R"({"t":"touch","x":"nan","y":0.5})", V{}},
      {R"({"t":"touch","x":"inf","y":0.5})", V{}},
      {R"({"t":"touch","x":"1e999","y":0.5})", V{}},
      {R"({"t":"touch","x":1e999,"y":0.5})", V{}},
      {R"({"t":"touch","x":"0.5 ","y":0.5})", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(steps(c.line), c.expected) << c.line;
}

TEST(Input, ScrollIsASevenMessageDrag) {
  auto s = steps(R"({"t":"scroll","x":0.5,"y":0.99,"dy":0.2})");
  ASSERT_EQ(s.size(), 12u);  // seven messages and five pauses
  std::vector<MouseMessage> messages;
  std::vector<std::uint32_t> pauses;
  for (const auto& step : s) {
    if (auto m = std::get_if<MouseMessage>(&step)) messages.push_back(*m);
    if (auto p = std::get_if<Pause>(&step)) pauses.push_back(p->microseconds);
  }
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(pauses, (std::vector<std::uint32_t>(5, 12000)));
  EXPECT_DOUBLE_EQ(messages.front().y, 0.95);
  EXPECT_EQ(messages.front().kind, 1u);
  EXPECT_NEAR(messages[5].y, 0.75, 1e-12);
  EXPECT_NEAR(messages.back().y, 0.75, 1e-12);
  EXPECT_EQ(messages.back().kind, 2u);

  auto wide = steps(R"({"t":"scroll","x":0.5,"y":0.5,"dy":2})");
  auto clamped = steps(R"({"t":"scroll","x":0.5,"y":0.5,"dy":0.45})");
  EXPECT_EQ(wide, clamped);
  auto still = steps(R"({"t":"scroll","x":0.2,"y":0.4,"dy":0})");
  ASSERT_EQ(still.size(), 12u);
  EXPECT_EQ(std::get<MouseMessage>(still.back()), (MouseMessage{0.2, 0.4, 2}));
  EXPECT_TRUE(steps(R"({"t":"scroll","x":0.2,"y":0.4,"dy":"-inf"})").empty());
}

TEST(Input, ButtonsAndKeys) {
  using V = std::vector<Step>;
  auto press = [](std::uint32_t code) { return V{ButtonMessage{code, 1}, ButtonMessage{code, 2}}; };
  EXPECT_EQ(steps(R"({"t":"button","name":"home"})"), press(0));
  EXPECT_EQ(steps(R"({"t":"button","name":"lock"})"), press(1));
  EXPECT_EQ(steps(R"({"t":"button","name":"side"})"), press(3000));
  EXPECT_EQ(steps(R"({"t":"button","name":"siri"})"), press(4194306));
  EXPECT_EQ(steps(R"({"t":"button","name":"switcher"})"),
            (V{ButtonMessage{0, 1}, ButtonMessage{0, 2}, Pause{90000}, ButtonMessage{0, 1}, ButtonMessage{0, 2}}));
  EXPECT_EQ(steps(R"({"t":"button","name":"volume"})"), V{});
  EXPECT_EQ(steps(R"({"t":"button"})"), V{});
  EXPECT_EQ(steps(R"({"t":"button","name":3})"), V{});

  EXPECT_EQ(steps(R"({"t":"key","usage":40})"), (V{KeyMessage{40, 1}, KeyMessage{40, 2}}));
  EXPECT_EQ(steps(R"({"t":"key"})"), (V{KeyMessage{0, 1}, KeyMessage{0, 2}}));
  EXPECT_EQ(steps(R"({"t":"key","usage":4294967295})"), (V{KeyMessage{4294967295u, 1}, KeyMessage{4294967295u, 2}}));
  for (const char* bad : {R"({"t":"key","usage":4294967296})", R"({"t":"key","usage":-1})", R"({"t":"key","usage":"40"})",
                          R"({"t":"key","usage":1e999})", R"({"t":"nope"})"})
    EXPECT_EQ(steps(bad), V{}) << bad;
}

TEST(Input, TextTypesTheUsKeyboard) {
  using V = std::vector<Step>;
  const std::uint32_t shift = 0xE1;
  EXPECT_EQ(steps(R"({"t":"text","text":"aA!"})"),
            (V{KeyMessage{4, 1}, KeyMessage{4, 2}, KeyMessage{shift, 1}, KeyMessage{4, 1}, KeyMessage{4, 2}, KeyMessage{shift, 2},
               KeyMessage{shift, 1}, KeyMessage{0x1E, 1}, KeyMessage{0x1E, 2}, KeyMessage{shift, 2}}));
  EXPECT_EQ(steps(R"({"t":"text","text":"\n"})"), (V{KeyMessage{0x28, 1}, KeyMessage{0x28, 2}}));
  EXPECT_EQ(steps(R"x({"t":"text","text":";/?)"})x"),
            (V{KeyMessage{0x33, 1}, KeyMessage{0x33, 2}, KeyMessage{0x38, 1}, KeyMessage{0x38, 2}, KeyMessage{shift, 1},
               KeyMessage{0x38, 1}, KeyMessage{0x38, 2}, KeyMessage{shift, 2}, KeyMessage{shift, 1}, KeyMessage{0x27, 1},
               KeyMessage{0x27, 2}, KeyMessage{shift, 2}}));
  EXPECT_EQ(steps("{\"t\":\"text\",\"text\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"), V{}) << "characters outside the table type nothing";
  // Only the first 1000 UTF-16 units: an emoji counts two.
  std::string text = "\xF0\x9F\x98\x80" + std::string(1500, 'a');
  auto typed = steps(("{\"t\":\"text\",\"text\":\"" + text + "\"}").c_str());
  EXPECT_EQ(typed.size(), 998u * 2);
  // The text is cut before it is converted, between the halves of a pair if that is where the
  // limit falls.
  for (const auto& [long_text, units] : {std::pair{std::string(3000, 'b'), std::u16string(1000, u'b')},
                                        std::pair{std::string(999, 'b') + "\xF0\x9F\x98\x80" + "b", std::u16string(999, u'b') + u'\xD83D'}}) {
    auto command = read_command(R"({"t":"text","text":")" + long_text + R"("})");
    ASSERT_TRUE(command);
    auto input = read_input(*command);
    ASSERT_TRUE(input);
    EXPECT_EQ(std::get<Text>(*input).units, units);
  }
  auto long_name = read_command(R"({"t":"button","name":"home)" + std::string(100000, 'x') + R"("})");
  ASSERT_TRUE(long_name);
  EXPECT_EQ(std::get<Button>(*read_input(*long_name)).name, "") << "a long button name is not held";
  EXPECT_EQ(usage_for(0), 0x04u);
  EXPECT_EQ(usage_for(45), 0x31u);
  EXPECT_EQ(usage_for(46), 0x33u);
  EXPECT_EQ(usage_for(51), 0x38u);
}

std::string describe(const InputCommand& command) {
  if (auto t = std::get_if<Touch>(&command)) {
    const char* phase = t->phase == Touch::Phase::up ? "up " : t->phase == Touch::Phase::down ? "down " : "move ";
    return phase + std::to_string(static_cast<int>(t->x));
  }
  if (auto s = std::get_if<Scroll>(&command)) return "scroll " + std::to_string(static_cast<int>(s->x));
  if (auto k = std::get_if<Key>(&command)) return "key " + std::to_string(k->usage);
  if (auto t = std::get_if<Text>(&command)) return "text " + std::to_string(t->units.size());
  return "button";
}

constexpr std::size_t kNoBound = std::size_t(1) << 40;

TEST(InputBacklog, PastItsLengthTheOldestPointerMoveGoesButNoPressOrLift) {
  using P = Touch::Phase;
  const InputCommand s1 = Scroll{1}, s2 = Scroll{2}, s3 = Scroll{3}, d1 = Touch{P::down, 1}, d5 = Touch{P::down, 5},
                     m1 = Touch{P::move, 1}, m2 = Touch{P::move, 2}, m3 = Touch{P::move, 3}, m4 = Touch{P::move, 4},
                     up = Touch{P::up, 9}, k1 = Key{1}, k2 = Key{2}, k3 = Key{3}, text = Text{u"ab"};
  using V = std::vector<InputCommand>;
  struct Case {
    const char* what;
    V pushed;
    std::vector<std::string> kept;
  } cases[] = {
      {"room for all", V{s1, k1, s2}, {"scroll 1", "key 1", "scroll 2"}},
      {"oldest scroll goes", V{s1, k1, s2, k2}, {"key 1", "scroll 2", "key 2"}},
      {"a scroll flood keeps the newest", V{s1, s2, s3, s1, s2, s3}, {"scroll 1", "scroll 2", "scroll 3"}},
      {"keys and text before a flood keep their order", V{k1, text, s1, s2, s3, k2}, {"key 1", "text 2", "key 2"}},
      {"keys and text never go", V{k1, k2, k3, k1, text, k2}, {"key 1", "key 2", "key 3", "key 1", "text 2", "key 2"}},
      {"a scroll behind keys is the one to go", V{k1, k2, k3, s1, k1}, {"key 1", "key 2", "key 3", "key 1"}},
      {"a move merges into the move after it", V{d1, m2, m3, k1, m4}, {"down 1", "move 3", "key 1", "move 4"}},
      {"a swipe behind keys keeps its press and lift", V{k1, k2, k3, d1, m2, m3, m4, up},
       {"key 1", "key 2", "key 3", "down 1", "move 4", "up 9"}},
      {"a move before a lift stays", V{d1, m2, up, k1, k2}, {"down 1", "move 2", "up 9", "key 1", "key 2"}},
      {"lifts are never merged", V{up, up, up, s1}, {"up 9", "up 9", "up 9"}},
      {"a first touch with no phase is the press", V{k1, k2, m1, m2, m3, up}, {"key 1", "key 2", "move 1", "move 3", "up 9"}},
      {"so is the first touch after a lift", V{d1, up, m2, m3, m4, k1}, {"down 1", "up 9", "move 2", "move 4", "key 1"}},
      {"and after a scroll, which lifts", V{d1, s1, m2, m3, m4}, {"down 1", "move 2", "move 4"}},
      {"a press while down is a press", V{k1, k2, d1, d5, m2, m3}, {"key 1", "key 2", "down 1", "down 5", "move 3"}},
  };
  for (const auto& c : cases) {
    InputBacklog backlog(3, kNoBound);
    for (const auto& command : c.pushed) backlog.push(command);
    std::vector<std::string> kept;
    while (auto command = backlog.pop()) kept.push_back(describe(*command));
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(backlog.bytes(), 0u) << c.what;
  }
}

// The moves that go are found without walking what waits: keys far past the length, then a stream
// of scrolls and a swipe, cost each command a few steps (a walk would take minutes here).
TEST(InputBacklog, MovesBehindManyKeysGoWithoutAWalk) {
  InputBacklog backlog(256, kNoBound);
  for (std::uint32_t i = 0; i < 100000; ++i) backlog.push(Key{i});
  for (int i = 1; i <= 100000; ++i) backlog.push(Scroll{double(i)});
  backlog.push(Touch{Touch::Phase::down, 0});
  for (int i = 1; i <= 100000; ++i) backlog.push(Touch{Touch::Phase::move, double(i)});
  backlog.push(Touch{Touch::Phase::up, 7});
  std::uint32_t next_key = 0;
  std::vector<std::string> rest;
  while (auto command = backlog.pop()) {
    if (auto k = std::get_if<Key>(&*command)) {
      EXPECT_EQ(k->usage, next_key++);
    } else {
      rest.push_back(describe(*command));
    }
  }
  EXPECT_EQ(next_key, 100000u);
  EXPECT_EQ(rest, (std::vector<std::string>{"down 0", "move 100000", "up 7"}));
}

// The bound counts what the queued commands hold, and lies far past a burst of keys; a full
// backlog has room again once the drain plays one.
TEST(InputBacklog, FullOnlyAtItsByteBound) {
  const std::size_t key = InputBacklog::cost(Key{1});
  InputBacklog backlog(256, 1000 * key);
  for (std::uint32_t i = 0; i < 999; ++i) backlog.push(Key{i});
  EXPECT_FALSE(backlog.full());
  backlog.push(Key{999});
  EXPECT_TRUE(backlog.full());
  EXPECT_EQ(backlog.bytes(), 1000 * key);
  backlog.pop();
  EXPECT_FALSE(backlog.full());

  // A text counts its units, so a backlog of pastes fills sooner than one of keys.
  const std::size_t text = InputBacklog::cost(Text{std::u16string(1000, u'a')});
  EXPECT_GE(text, 2000u + key);
  InputBacklog texts(256, 1000 * key);
  std::size_t queued = 0;
  while (!texts.full()) texts.push(Text{std::u16string(1000, u'a')}), ++queued;
  EXPECT_LE(queued, 1000 * key / 2000 + 1);

  // At the streamer's bound of 16 MiB: 100,000 keys, a burst hosts write, stay far below it.
  InputBacklog real(256, 16 << 20);
  for (std::uint32_t i = 0; i < 100000; ++i) real.push(Key{i});
  EXPECT_FALSE(real.full());
  EXPECT_LT(real.bytes(), (16u << 20) / 2);
}

// A reader that waits only at the bound and a slow drain on their threads, as the streamer runs
// them: every key comes out in order, and the backlog never holds more than the bound and one key.
TEST(InputBacklog, AReaderWaitsForASlowDrainAtTheBoundAndLosesNothing) {
  constexpr std::uint32_t kCount = 2000;
  const std::size_t bound = 8 * InputBacklog::cost(Key{0});
  InputBacklog backlog(256, bound);
  std::vector<std::uint32_t> played;
  std::atomic<std::size_t> most = 0;
  std::thread drain([&] {
    while (played.size() < kCount) {
      auto command = backlog.pop();
      if (command) played.push_back(std::get<Key>(*command).usage);
      if (!command || played.size() % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::uint32_t i = 0; i < kCount; ++i) {
    while (backlog.full()) std::this_thread::yield();
    backlog.push(Key{i});
    most = std::max(most.load(), backlog.bytes());
  }
  drain.join();
  std::vector<std::uint32_t> sent(kCount);
  std::iota(sent.begin(), sent.end(), 0u);
  EXPECT_EQ(played, sent);
  EXPECT_LE(most.load(), bound + InputBacklog::cost(Key{0}));
}

TEST(InputBacklog, OneDrainAtATimeAndNothingOnceClosed) {
  InputBacklog backlog(8, kNoBound);
  EXPECT_TRUE(backlog.push(Key{1})) << "the first command starts a drain";
  EXPECT_FALSE(backlog.push(Key{2})) << "a drain is under way";
  EXPECT_TRUE(backlog.pop());
  EXPECT_TRUE(backlog.pop());
  EXPECT_FALSE(backlog.pop()) << "empty: the drain ends";
  EXPECT_TRUE(backlog.push(Key{3})) << "so the next command starts another";
  backlog.push(Key{4});
  backlog.close();
  EXPECT_FALSE(backlog.pop()) << "closed: what waits is not handed out";
  EXPECT_FALSE(backlog.push(Key{5})) << "and nothing new starts a drain";
  EXPECT_FALSE(backlog.pop());
}

// Requests that come faster than the encoder runs them wait as at most two, each kept only when
// those waiting would not already answer it, and the later of a pause and a resume decides.
TEST(PendingControls, ARequestThoseWaitingAnswerIsNotKept) {
  using C = PendingControls::Control;
  constexpr C k = C::keyframe, p = C::pause, r = C::resume;
  struct Case {
    const char* what;
    std::vector<C> added, waiting;
  } cases[] = {
      {"one of each kind waits", {k}, {k}},
      {"", {p}, {p}},
      {"", {r}, {r}},
      {"keyframes behind a keyframe are answered by it", {k, k, k}, {k}},
      {"a resume makes a keyframe", {r, k}, {r}},
      {"paused, a keyframe does nothing", {p, k}, {p}},
      {"a keyframe before a pause is still made", {k, p}, {k, p}},
      {"the later of a pause and a resume decides", {k, p, r}, {k, r}},
      {"", {r, p}, {p}},
      {"a flood of all three", {k, p, r, k, p, k, r, p, r, k, k}, {k, r}},
  };
  for (const auto& c : cases) {
    PendingControls controls;
    std::vector<bool> started;
    for (C control : c.added) started.push_back(controls.add(control));
    std::vector<bool> first_only(c.added.size(), false);
    first_only[0] = true;
    EXPECT_EQ(started, first_only) << c.what << ": one task runs what waits";
    EXPECT_EQ(controls.take(), c.waiting) << c.what;
    EXPECT_TRUE(controls.take().empty()) << c.what;
    EXPECT_TRUE(controls.add(c.added[0])) << c.what << ": once taken, the next request starts a task";
  }
}

// However many requests come while the queue is held up, one task waits for them, and it runs
// with the last; a request after it has taken its value queues the next.
TEST(Latest, OneTaskWaitsAndRunsWithTheLastValue) {
  SerialQueue q("test.latest");
  Latest<int> latest;
  std::vector<int> ran;  // the queue's only
  std::promise<void> release;
  q.async([held = release.get_future().share()] { held.wait(); });  // as an encode waits on its output
  auto request = [&](int value) {
    if (latest.put(value)) q.async([&] { ran.push_back(latest.take()); });
  };
  for (int value = 1; value <= 100000; ++value) request(value);
  release.set_value();
  q.sync([] {});
  request(7);
  q.sync([] {});
  q.sync([&] { EXPECT_EQ(ran, (std::vector<int>{100000, 7})); });
}

// A first task holds the queue until the rest is queued, so the order does not hang on the
// machine's pace; `seen` is written and read on the queue only.
TEST(SerialQueue, RunsInOrderDelayedLastAndSyncWaits) {
  SerialQueue q("test.queue");
  std::vector<int> seen;
  std::promise<void> holding, open, delayed_ran;
  q.async([&holding, gate = open.get_future().share()] {
    holding.set_value();
    gate.wait();
  });
  holding.get_future().wait();
  q.after(std::chrono::milliseconds(20), [&] {
    seen.push_back(3);
    delayed_ran.set_value();
  });
  q.after(std::chrono::hours(1), [&] { seen.push_back(9); });  // never due while the test runs
  q.async([&] { seen.push_back(1); });
  q.async([&] { seen.push_back(2); });
  open.set_value();
  delayed_ran.get_future().wait();
  q.sync([&] {
    EXPECT_TRUE(q.is_current());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  });
  EXPECT_FALSE(q.is_current());
}

TEST(SerialQueue, ATaskThatThrowsEndsOnlyItself) {
  SerialQueue q("test.throws");
  std::vector<int> seen;
  q.async([] { throw std::runtime_error("unusable"); });
  q.async([&] { seen.push_back(1); });
  q.sync([] { throw std::bad_alloc(); });  // returns: the waiter is released all the same
  q.sync([&] { seen.push_back(2); });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tovran::simulator
