#include <array>

#include "tovran-proxy/base64.hpp"
#include "tovran-proxy/host_json.hpp"
#include "tovran-proxy/json_reader.hpp"

namespace tovran::proxy {

namespace {

using json = nlohmann::json;

std::pair<std::string, std::string> read_pair(const json& value) {
  if (!value.is_array()) invalid_type(value, "a tuple of size 2");
  if (value.size() != 2) invalid_length(value.size(), "a tuple of size 2");
  return {read_string(value[0]), read_string(value[1])};
}

HeaderList read_headers(const json& value) { return read_list(value, read_pair); }

std::optional<std::string> read_optional_string(const json& value) { return read_nullable(value, read_string<json>); }

constexpr std::array<std::string_view, 4> resume_types = {"continue", "abort", "request", "response"};

ImportedJson read_one_imported(const json& value) {
  ImportedJson r;
  read_fields(
      value, "struct ImportedJson",
      {{"started", true, [&](const json& v) { r.started = read_f64(v); }},
       {"method", true, [&](const json& v) { r.method = read_string(v); }},
       {"url", true, [&](const json& v) { r.url = read_string(v); }},
       {"version", false, [&](const json& v) { r.version = read_string(v); }},
       {"requestHeaders", false, [&](const json& v) { r.request_headers = read_headers(v); }},
       {"requestBody", false, [&](const json& v) { r.request_body = read_optional_string(v); }},
       {"requestBase64", false, [&](const json& v) { r.request_base64 = read_optional_string(v); }},
       {"status", false, [&](const json& v) { r.status = read_nullable(v, read_u16<json>); }},
       {"responseHeaders", false, [&](const json& v) { r.response_headers = read_nullable(v, read_headers); }},
       {"responseBody", false, [&](const json& v) { r.response_body = read_optional_string(v); }},
       {"responseBase64", false, [&](const json& v) { r.response_base64 = read_optional_string(v); }},
       {"durationMs", false, [&](const json& v) { r.duration_ms = read_nullable(v, read_f64<json>); }},
       {"ttfbMs", false, [&](const json& v) { r.ttfb_ms = read_nullable(v, read_f64<json>); }}});
  return r;
}

}  // namespace

std::expected<ComposedJson, std::string> read_composed(const json& value) {
  return read_record([&] {
    ComposedJson c;
    read_fields(value, "struct ComposedJson",
                {{"method", true, [&](const json& v) { c.method = read_string(v); }},
                 {"url", true, [&](const json& v) { c.url = read_string(v); }},
                 {"headers", false, [&](const json& v) { c.headers = read_headers(v); }},
                 {"body", false, [&](const json& v) { c.body = read_optional_string(v); }},
                 {"bodyBase64", false, [&](const json& v) { c.body_base64 = read_optional_string(v); }}});
    return c;
  });
}

std::expected<ResumeJson, std::string> read_resume(const json& value) {
  return read_record([&] {
    ResumeJson r;
    const auto body = [&](const json& v) { r.body = read_optional_string(v); };
    const auto base64 = [&](const json& v) { r.body_base64 = read_optional_string(v); };
    const auto headers = [&](const json& v) { r.headers = read_headers(v); };
    switch (read_tag(value, "internally tagged enum ResumeJson", "type", resume_types)) {
      case 0:
        r.type = ResumeJson::Type::continue_;
        break;
      case 1:
        r.type = ResumeJson::Type::abort;
        break;
      case 2:
        r.type = ResumeJson::Type::request;
        read_fields(value, "struct variant ResumeJson::Request",
                    {{"method", true, [&](const json& v) { r.method = read_string(v); }},
                     {"url", true, [&](const json& v) { r.url = read_string(v); }},
                     {"headers", false, headers},
                     {"body", false, body},
                     {"bodyBase64", false, base64}});
        break;
      default:
        r.type = ResumeJson::Type::response;
        read_fields(value, "struct variant ResumeJson::Response",
                    {{"status", true, [&](const json& v) { r.status = read_u16(v); }},
                     {"headers", false, headers},
                     {"body", false, body},
                     {"bodyBase64", false, base64}});
        break;
    }
    return r;
  });
}

std::expected<std::optional<std::string>, std::string> body_of(const std::optional<std::string>& text,
                                                               const std::optional<std::string>& base64) {
  if (text) return text;
  if (!base64) return std::optional<std::string>{};
  auto decoded = base64_decode(*base64);
  if (!decoded) return std::unexpected(std::string(invalid_base64));
  return decoded;
}

std::expected<std::vector<ImportedJson>, Error> read_imported(const json& value) {
  try {
    return read_list(value, read_one_imported);
  } catch (const NotJsonError& e) {
    return std::unexpected(Error(e.what(), Status::invalid_arg));
  } catch (const ReadError& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace tovran::proxy
