#pragma once

// WebSocket messages read out of one direction of a relayed byte stream. The reader only
// watches: bytes are relayed unchanged whatever it makes of them, and it never refuses a stream.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-proxy/flow.hpp"

namespace tovran::proxy::ws {

// Bytes kept of a data message, or of a frame before it is consumed as it arrives.
inline constexpr std::size_t kept_limit = 256 * 1024;

struct Read {
  std::string data;        // the kept payload bytes, unmasked
  std::uint64_t size = 0;  // the full payload length, over every fragment
  WsKind kind = WsKind::text;

  bool operator==(const Read&) const = default;
};

class FrameReader {
 public:
  // The messages these bytes complete, in order.
  std::vector<Read> feed(std::string_view input);

 private:
  struct Large {
    std::string kept;
    std::uint64_t remaining = 0;
    std::uint64_t seen = 0;
    bool final = false;
    bool masked = false;
    std::array<std::uint8_t, 4> key{};
    std::uint8_t opcode = 0;
  };
  struct Partial {
    std::string kept;
    WsKind kind = WsKind::text;
    std::uint64_t size = 0;
  };

  void complete(std::uint8_t opcode, bool final, std::string payload, std::uint64_t length, std::vector<Read>& out);

  std::string pending_;
  std::optional<Large> large_;
  std::optional<Partial> partial_;
};

}  // namespace tovran::proxy::ws
