#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tovran::lsp {

using Json = nlohmann::json;

// Values nested deeper are left out of a body: the recursive value model must never see them.
inline constexpr int MAX_NESTING = 128;

// Escape-free strings from this size on may take a body's buffer.
inline constexpr std::size_t TAKES_BODY_FROM = 1 << 20;

// What a message body holds. Each value nested deeper than MAX_NESTING is read past unbuilt and
// stands as null, and `too_deep` says so: the message around it still shows what it is, so a
// reply that deep can fail its request at once rather than leave it to wait out its limit.
struct Body {
  Json value;
  bool too_deep = false;
};

// One JSON value from a message body, white space allowed after it; nothing when the body does
// not parse. A string without escapes that fills most of a large body takes the body's buffer
// (the body is left empty): a large reply then costs no second buffer of its size, whose fresh
// pages cost more than the copy. Fuzzing and tests lower `takes_body_from` to reach that path
// with small bodies.
std::optional<Body> parse_body(std::string&& body, std::size_t takes_body_from = TAKES_BODY_FROM);

// The failure of one operation that sends or awaits a message.
struct RpcError {
  enum class Kind { timed_out, stopped, failed, refused };
  Kind kind = Kind::stopped;
  std::string detail;  // the text of `failed`, the message of `refused`
  int64_t code = 0;    // `refused` only

  static RpcError timed_out() { return {Kind::timed_out, {}, 0}; }
  static RpcError stopped() { return {Kind::stopped, {}, 0}; }
  static RpcError failed(std::string text) { return {Kind::failed, std::move(text), 0}; }
  static RpcError refused(int64_t code, std::string message) { return {Kind::refused, std::move(message), code}; }
  // `failed`, as "<doing> failed: <what was thrown>".
  static RpcError thrown(std::string_view doing, std::exception_ptr thrown) noexcept;

  std::string text() const;
  bool operator==(const RpcError&) const = default;
};

// Compact JSON text of a message; invalid UTF-8 in a text fails the encoding. Written from a
// stack of its own: a caller's params may nest as deeply as the module takes them, and the caller
// may be a JS thread with a small stack.
std::expected<std::string, RpcError> encode(const Json& message);
// The text of the object `envelope` with one more member, `key` holding `payload`, which must
// sort after the envelope's own keys: a caller's params join a message without a copy, which
// would recurse.
std::expected<std::string, RpcError> encode(const Json& envelope, std::string_view key, const Json& payload);

// A JSON integer in the signed 64-bit range (the value model keeps large ones unsigned).
std::optional<int64_t> as_int64(const Json& value);

// A message the server started.
struct Notification {
  std::string method;
  Json params;
};
struct Request {
  Json id;  // exactly as received, echoed unchanged in the answer
  std::string method;
  Json params;
  // Part of it nested too deep and was left out (params is null): it is refused with the reason
  // of `nests_too_deep`, so the server is not left waiting for an answer.
  bool too_deep = false;
};
struct Closed {};
using Incoming = std::variant<Notification, Request, Closed>;

// What one parsed message is: something the server started, a reply, or nothing usable.
struct Reply {
  int64_t id;
  std::expected<Json, RpcError> outcome;
};
struct Dropped {};
using Dispatched = std::variant<Notification, Request, Reply, Dropped>;
// A body too deep is the failure of the request it replies to, saying why, or a request of the
// server's to refuse; anything else that deep is nothing usable, since part of it is missing.
Dispatched classify(Body body);

// Why a message of the server's (its "reply" or "request") is not read: it nests too deep.
std::string nests_too_deep(std::string_view what);

}  // namespace tovran::lsp
