#include "tovran-lsp/message.hpp"

#include <limits>

namespace tovran::lsp {

namespace {

// The value model's own tree builder, with a depth count in front of it.
class BoundedSax {
 public:
  explicit BoundedSax(Json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return ++depth_ <= MAX_NESTING && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= MAX_NESTING && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_ || dom_.is_errored(); }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<Json> parse_body(std::string_view body) {
  Json result;
  BoundedSax sax(result);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!ok || sax.failed()) return std::nullopt;
  return result;
}

std::string RpcError::text() const {
  switch (kind) {
    case Kind::timed_out: return "the server did not answer in time";
    case Kind::stopped: return "the server is no longer running";
    case Kind::failed: return detail;
    case Kind::refused: return "the server refused (" + std::to_string(code) + "): " + detail;
  }
  return detail;
}

std::expected<std::string, RpcError> encode(const Json& message) {
  try {
    return message.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(RpcError::failed(std::string("encoding a message: ") + e.what()));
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

Dispatched classify(Json message) {
  if (!message.is_object()) return Dropped{};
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
