#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>

#include <nlohmann/json.hpp>

#include "tovran-proxy/body_decode.hpp"

namespace tovran::proxy {

// Headers in arrival order, duplicates included, names in their original case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class FlowState { pending, done, failed, tunnel };
enum class Side { request, response };
enum class WsKind { text, binary, close, ping, pong };
enum class ClientKind { device, simulator, mac, composer, import };

std::string_view name_of(FlowState state);
std::string_view name_of(Side side);
std::string_view name_of(WsKind kind);
std::string_view name_of(ClientKind kind);

// Who made a flow.
struct FlowClient {
  std::string name;
  ClientKind kind = ClientKind::device;
  std::optional<std::string> id;

  nlohmann::json serialize() const;
  bool operator==(const FlowClient&) const = default;
};

// The list row of one flow. Member names follow the JSON form the host reads.
struct FlowSummary {
  std::uint32_t id = 0;
  double started = 0;
  std::string method;
  std::string url;
  std::string scheme;
  std::string host;
  std::string path;
  FlowState state = FlowState::pending;
  std::optional<std::uint16_t> status;
  double request_size = 0;
  double response_size = 0;
  std::optional<double> duration_ms;
  std::optional<double> ttfb_ms;
  std::optional<std::string> content_type;
  std::optional<std::string> error;
  std::vector<std::string> rules;
  bool mocked = false;
  std::optional<FlowClient> client;
  std::optional<std::string> graphql;
  std::optional<Side> paused;
  std::optional<std::string> paused_by;
  bool edited = false;
  std::uint32_t messages = 0;
  std::optional<std::string> remote;
  bool untrusted = false;

  nlohmann::json serialize() const;
};

// One kept WebSocket message; exactly one of `text` and `base64` is present.
struct WsMessage {
  double at = 0;
  bool outgoing = false;
  WsKind kind = WsKind::text;
  std::optional<std::string> text;
  std::optional<std::string> base64;
  double size = 0;
  bool truncated = false;

  nlohmann::json serialize() const;
};

// One side of an exchange as the host sees it; exactly one of `text` and `base64` is present.
struct BodyView {
  HeaderList headers;
  std::optional<std::string> text;
  std::optional<std::string> base64;
  double size = 0;
  bool truncated = false;

  nlohmann::json serialize() const;
};

struct FlowDetail {
  FlowSummary summary;
  std::string version;
  BodyView request;
  std::optional<BodyView> response;
  std::vector<WsMessage> messages;

  nlohmann::json serialize() const;
};

// One side of an exchange handed to the store: an edited request or response, or an imported one.
struct Message {
  HeaderList headers;
  std::string body;
};

// What a replay needs of a recorded request.
struct RecordedRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
  bool complete = false;  // the kept bytes are every byte seen, so the body can be sent again
};

struct ImportedFlow {
  std::optional<double> duration_ms;
  std::optional<double> ttfb_ms;
  std::string method;
  std::string url;
  std::string version;
  Message request;
  std::optional<Message> response;
  double started = 0;
  std::optional<std::uint16_t> status;
};

// What `decode_bounded` made of a kept body, shared by the store and the readers using it.
using DecodedBody = std::shared_ptr<const std::optional<Decoded>>;

// The store's record of one flow.
struct Flow {
  FlowSummary summary;
  std::string version;
  HeaderList request_headers;
  std::string request_body;
  std::uint64_t request_seen = 0;
  std::optional<HeaderList> response_headers;
  std::string response_body;
  std::uint64_t response_seen = 0;
  std::vector<WsMessage> messages;
  std::chrono::steady_clock::time_point started;
  std::uint64_t message_bytes = 0;  // text and Base64 bytes the kept messages hold
  std::size_t messages_cut = 0;     // the oldest messages whose payloads were cut to the byte budget
  bool marked = false;              // listed among the store's changes for the next batch
  // What a read decoded each side's body to, kept while the store has room for it (see `FlowStore`).
  DecodedBody request_decoded;
  DecodedBody response_decoded;
  std::uint64_t arrival = 0;  // how many flows the store had taken in before it and it: the eviction order
  std::uint32_t edition = 0;  // counts changes of its bodies and heads, so no decode of an earlier one is kept
};

// Wall-clock milliseconds since the Unix epoch, whole; 0 for a clock set before the epoch.
double wall_clock_ms();

// Fractional milliseconds on the monotonic clock since `since`.
double ms_since(std::chrono::steady_clock::time_point since);

// Value of the first header named `name`, ignoring ASCII case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

}  // namespace tovran::proxy
