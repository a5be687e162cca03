#include "tovran-proxy/flow.hpp"

#include "tovran-proxy/ascii.hpp"

namespace tovran::proxy {
namespace {

using nlohmann::json;

// The host sees every member, absent ones as null, so the shape of a record never varies.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json headers_json(const HeaderList& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

}  // namespace

std::string_view name_of(FlowState state) {
  switch (state) {
    case FlowState::pending: return "pending";
    case FlowState::done: return "done";
    case FlowState::failed: return "failed";
    case FlowState::tunnel: return "tunnel";
  }
  return "pending";
}

std::string_view name_of(Side side) { return side == Side::request ? "request" : "response"; }

std::string_view name_of(WsKind kind) {
  switch (kind) {
    case WsKind::text: return "text";
    case WsKind::binary: return "binary";
    case WsKind::close: return "close";
    case WsKind::ping: return "ping";
    case WsKind::pong: return "pong";
  }
  return "text";
}

std::string_view name_of(ClientKind kind) {
  switch (kind) {
    case ClientKind::device: return "device";
    case ClientKind::simulator: return "simulator";
    case ClientKind::mac: return "mac";
    case ClientKind::composer: return "composer";
    case ClientKind::import: return "import";
  }
  return "device";
}

json FlowClient::serialize() const {
  json out = json::object();
  out["name"] = name;
  out["kind"] = name_of(kind);
  out["id"] = or_null(id);
  return out;
}

json FlowSummary::serialize() const {
  json out = json::object();
  out["id"] = id;
  out["started"] = started;
  out["method"] = method;
  out["url"] = url;
  out["scheme"] = scheme;
  out["host"] = host;
  out["path"] = path;
  out["state"] = name_of(state);
  out["status"] = or_null(status);
  out["requestSize"] = request_size;
  out["responseSize"] = response_size;
  out["durationMs"] = or_null(duration_ms);
  out["ttfbMs"] = or_null(ttfb_ms);
  out["contentType"] = or_null(content_type);
  out["error"] = or_null(error);
  out["rules"] = rules;
  out["mocked"] = mocked;
  out["client"] = client ? client->serialize() : json(nullptr);
  out["graphql"] = or_null(graphql);
  out["paused"] = paused ? json(name_of(*paused)) : json(nullptr);
  out["pausedBy"] = or_null(paused_by);
  out["edited"] = edited;
  out["messages"] = messages;
  out["remote"] = or_null(remote);
  out["untrusted"] = untrusted;
  return out;
}

json WsMessage::serialize() const {
  json out = json::object();
  out["at"] = at;
  out["outgoing"] = outgoing;
  out["kind"] = name_of(kind);
  out["text"] = or_null(text);
  out["base64"] = or_null(base64);
  out["size"] = size;
  out["truncated"] = truncated;
  return out;
}

json BodyView::serialize() const {
  json out = json::object();
  out["headers"] = headers_json(headers);
  out["text"] = or_null(text);
  out["base64"] = or_null(base64);
  out["size"] = size;
  out["truncated"] = truncated;
  return out;
}

json FlowDetail::serialize() const {
  json out = json::object();
  out["summary"] = summary.serialize();
  out["version"] = version;
  out["request"] = request.serialize();
  out["response"] = response ? response->serialize() : json(nullptr);
  json list = json::array();
  for (const auto& m : messages) list.push_back(m.serialize());
  out["messages"] = std::move(list);
  return out;
}

double wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

double ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace tovran::proxy
