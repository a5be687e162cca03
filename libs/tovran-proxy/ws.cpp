#include <algorithm>

#include "tovran-proxy/ws.hpp"

namespace tovran::proxy::ws {

namespace {

struct Header {
  bool final = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

std::optional<Header> parse_header(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  Header h;
  h.final = (byte(0) & 0x80) != 0;
  h.opcode = byte(0) & 0x0f;
  h.masked = (byte(1) & 0x80) != 0;
  const std::uint8_t short_length = byte(1) & 0x7f;
  std::size_t at = 2;
  const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  if (bytes.size() < at + extended + (h.masked ? 4 : 0)) return std::nullopt;
  if (extended == 0) {
    h.length = short_length;
  } else {
    for (std::size_t i = 0; i < extended; ++i) h.length = (h.length << 8) | byte(at + i);
  }
  at += extended;
  if (h.masked) {
    for (std::size_t i = 0; i < 4; ++i) h.key[i] = byte(at + i);
    at += 4;
  }
  h.size = at;
  return h;
}

void unmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[(offset + i) % 4]);
}

}  // namespace

std::vector<Read> FrameReader::feed(std::string_view input) {
  std::vector<Read> out;
  std::string carried;  // bytes after a large frame's header, taken out of `pending_`
  for (;;) {
    if (large_) {
      if (input.empty()) return out;
      Large& l = *large_;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), l.remaining));
      const std::size_t keep = std::min(take, kept_limit - l.kept.size());
      const std::size_t from = l.kept.size();
      l.kept.append(input.substr(0, keep));
      if (l.masked) unmask(l.kept.data() + from, keep, l.key, l.seen);
      l.remaining -= take;
      l.seen += take;
      input.remove_prefix(take);
      if (l.remaining > 0) return out;
      Large done = std::move(*large_);
      large_.reset();
      complete(done.opcode, done.final, std::move(done.kept), done.seen, out);
      continue;
    }
    pending_.append(input);
    input = {};
    for (;;) {
      const auto header = parse_header(pending_);
      if (!header) return out;
      if (header->length > kept_limit) {
        // Consumed as it arrives, so a huge frame never sits in memory whole.
        large_ = Large{{}, header->length, 0, header->final, header->masked, header->key, header->opcode};
        carried = pending_.substr(header->size);
        pending_.clear();
        input = carried;
        break;
      }
      if (pending_.size() - header->size < header->length) return out;
      std::string payload = pending_.substr(header->size, static_cast<std::size_t>(header->length));
      if (header->masked) unmask(payload.data(), payload.size(), header->key, 0);
      pending_.erase(0, header->size + static_cast<std::size_t>(header->length));
      complete(header->opcode, header->final, std::move(payload), header->length, out);
    }
  }
}

void FrameReader::complete(std::uint8_t opcode, bool final, std::string payload, std::uint64_t length,
                           std::vector<Read>& out) {
  if (opcode <= 7) {
    std::optional<Partial> message = std::move(partial_);
    partial_.reset();
    if (opcode != 0 || !message) {
      message = Partial{{}, opcode == 1 ? WsKind::text : WsKind::binary, 0};
    }
    const std::size_t room = kept_limit - message->kept.size();
    message->kept.append(payload, 0, std::min(room, payload.size()));
    message->size += length;
    if (final) {
      out.push_back(Read{std::move(message->kept), message->size, message->kind});
    } else {
      partial_ = std::move(message);
    }
    return;
  }
  // Control frames may come between fragments, so the open message is left alone.
  if (opcode == 8) out.push_back(Read{std::move(payload), length, WsKind::close});
  if (opcode == 9) out.push_back(Read{std::move(payload), length, WsKind::ping});
  if (opcode == 10) out.push_back(Read{std::move(payload), length, WsKind::pong});
}

}  // namespace tovran::proxy::ws
