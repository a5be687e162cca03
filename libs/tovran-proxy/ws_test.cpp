#include "tovran-proxy/ws.hpp"

#include <gtest/gtest.h>

namespace tovran::proxy::ws {
namespace {

// One frame as a peer writes it; `key` masks it as an app's frames are.
std::string frame(std::uint8_t opcode, bool final, std::string_view payload, std::optional<std::uint32_t> key = {}) {
  std::string f;
  f.push_back(static_cast<char>((final ? 0x80 : 0) | opcode));
  const std::uint8_t mask = key ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(mask | 126));
    for (int s = 8; s >= 0; s -= 8) f.push_back(static_cast<char>(payload.size() >> s));
  } else {
    f.push_back(static_cast<char>(mask | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> s));
  }
  std::string body(payload);
  if (key) {
    const char k[4] = {static_cast<char>(*key >> 24), static_cast<char>(*key >> 16), static_cast<char>(*key >> 8),
                       static_cast<char>(*key)};
    f.append(k, 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ k[i % 4]);
  }
  return f + body;
}

std::vector<Read> whole(std::string_view bytes) { return FrameReader().feed(bytes); }

std::vector<Read> in_pieces(std::string_view bytes, std::size_t piece) {
  FrameReader reader;
  std::vector<Read> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto got = reader.feed(bytes.substr(at, piece));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(WsFrames, MessagesAsTheyComplete) {
  const std::string mib(1 << 20, 'b');
  const std::string k100(100 * 1024, 't');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Read> reads;
  } cases[] = {
      {"fragments add up", frame(1, false, "ab") + frame(0, false, "cd") + frame(0, true, "e"), {{"abcde", 5, WsKind::text}}},
      {"ping between fragments",
       frame(2, false, "x") + frame(9, true, "p") + frame(0, true, "y"),
       {{"p", 1, WsKind::ping}, {"xy", 2, WsKind::binary}}},
      {"masked frames unmasked", frame(1, true, "hello", 0x01020304) + frame(10, true, "q", 0xffffffff),
       {{"hello", 5, WsKind::text}, {"q", 1, WsKind::pong}}},
      {"a large frame keeps its start", frame(2, true, mib, 0xa1b2c3d4), {{mib.substr(0, kept_limit), mib.size(), WsKind::binary}}},
      {"fragments past the limit", frame(1, false, k100) + frame(0, false, k100) + frame(0, true, k100),
       {{std::string(kept_limit, 't'), 3 * k100.size(), WsKind::text}}},
      {"lone continuation is binary", frame(0, true, "z"), {{"z", 1, WsKind::binary}}},
      {"reserved control opcodes dropped", frame(11, true, "r") + frame(15, true, "") + frame(8, true, "\x03\xe8ok"),
       {{"\x03\xe8ok", 4, WsKind::close}}},
      {"a new start drops an open message", frame(1, false, "lost") + frame(2, true, "kept"), {{"kept", 4, WsKind::binary}}},
      {"reserved data opcode is binary", frame(3, true, "d"), {{"d", 1, WsKind::binary}}},
      {"a header alone completes nothing", frame(1, true, "abc").substr(0, 2), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole(c.bytes), c.reads) << c.name;
    for (std::size_t piece : {1u, 3u, 16384u}) EXPECT_EQ(in_pieces(c.bytes, piece), c.reads) << c.name << " in " << piece;
  }
}

TEST(WsFrames, ALargeFrameIsNeverBufferedWhole) {
  // A frame claiming 2^62 bytes only counts what arrives; what follows it is never reached.
  std::string huge = "\x82\x7f\x40";
  huge.append(7, '\0');
  FrameReader reader;
  EXPECT_TRUE(reader.feed(huge).empty());
  EXPECT_TRUE(reader.feed(std::string(1 << 20, 'x')).empty());
}

}  // namespace
}  // namespace tovran::proxy::ws
