#include "tovran-lsp/message.hpp"

#include <limits>
#include <vector>

namespace tovran::lsp {

std::string RpcError::text() const {
  switch (kind) {
    case Kind::timed_out: return "the server did not answer in time";
    case Kind::stopped: return "the server is no longer running";
    case Kind::failed: return detail;
    case Kind::refused: return "the server refused (" + std::to_string(code) + "): " + detail;
  }
  return detail;
}

RpcError RpcError::thrown(std::string_view doing, std::exception_ptr thrown) noexcept {
  try {
    std::string what = "an unknown error";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    return failed(std::string(doing) + " failed: " + what);
  } catch (...) {
    return stopped();  // no memory for the text; the kind alone still ends the call
  }
}

namespace {

// Writes `value` after what `out` holds: the value model's writer does the scalars and names, and
// objects and arrays still open wait on a stack of their own, not the thread's.
void write_compact(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> scalars(nlohmann::detail::output_adapter<char>(out), ' ');
  struct Open {
    const Json* value;
    Json::const_iterator at;
  };
  std::vector<Open> open;
  const auto put = [&](const Json& v) {
    if ((v.is_array() || v.is_object()) && !v.empty()) {
      out.push_back(v.is_array() ? '[' : '{');
      open.push_back({&v, v.cbegin()});
    } else {
      scalars.dump(v, false, false, 0);
    }
  };
  put(value);
  while (!open.empty()) {
    Open& top = open.back();
    const bool array = top.value->is_array();
    if (top.at == top.value->cend()) {
      out.push_back(array ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (top.at != top.value->cbegin()) out.push_back(',');
    if (!array) {
      scalars.dump(Json(top.at.key()), false, false, 0);
      out.push_back(':');
    }
    const Json& member = *top.at++;
    put(member);  // may move `top`
  }
}

std::expected<std::string, RpcError> encoding_failed(const Json::exception& e) {
  return std::unexpected(RpcError::failed(std::string("encoding a message: ") + e.what()));
}

}  // namespace

std::expected<std::string, RpcError> encode(const Json& message) {
  try {
    std::string out;
    write_compact(out, message);
    return out;
  } catch (const Json::exception& e) {
    return encoding_failed(e);
  }
}

std::expected<std::string, RpcError> encode(const Json& envelope, std::string_view key, const Json& payload) {
  try {
    std::string out;
    write_compact(out, envelope);
    out.pop_back();  // the envelope's closing brace
    if (!envelope.empty()) out.push_back(',');
    write_compact(out, Json(key));
    out.push_back(':');
    write_compact(out, payload);
    out.push_back('}');
    return out;
  } catch (const Json::exception& e) {
    return encoding_failed(e);
  }
}

std::optional<int64_t> as_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::string nests_too_deep(std::string_view what) {
  return "the server's " + std::string(what) + " nests deeper than " + std::to_string(MAX_NESTING) + " levels";
}

Dispatched classify(Body body) {
  Json& message = body.value;
  if (!message.is_object()) return Dropped{};
  if (body.too_deep) {
    const auto id = message.find("id");
    if (id == message.end()) return Dropped{};
    if (const auto method = message.find("method"); method != message.end()) {
      if (!method->is_string() || !(id->is_number() || id->is_string())) return Dropped{};
      return Request{std::move(*id), method->get<std::string>(), nullptr, true};
    }
    const auto number = as_int64(*id);
    if (!number) return Dropped{};
    return Reply{*number, std::unexpected(RpcError::failed(nests_too_deep("reply")))};
  }
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (id == message.end() || method != message.end()) {
    if (method == message.end() || !method->is_string()) return Dropped{};
    const auto params = message.find("params");
    Json p = params == message.end() ? Json(nullptr) : std::move(*params);
    if (id != message.end()) return Request{std::move(*id), method->get<std::string>(), std::move(p)};
    return Notification{method->get<std::string>(), std::move(p)};
  }
  const auto number = as_int64(*id);
  if (!number) return Dropped{};
  if (const auto error = message.find("error"); error != message.end()) {
    int64_t code = 0;
    std::string text = "no reason given";
    if (error->is_object()) {
      if (auto c = error->find("code"); c != error->end()) code = as_int64(*c).value_or(0);
      if (auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
    }
    return Reply{*number, std::unexpected(RpcError::refused(code, std::move(text)))};
  }
  const auto result = message.find("result");
  return Reply{*number, result == message.end() ? Json(nullptr) : std::move(*result)};
}

}  // namespace tovran::lsp
