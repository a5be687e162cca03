#pragma once

// The host's own records: a composed request, a decision for a held flow and an exchange to
// import. Bodies stay as the host gave them (text or Base64) until `body_of` reads them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovran-proxy/flow.hpp"
#include "tovran-work/error.hpp"

namespace tovran::proxy {

struct ComposedJson {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<std::string> body_base64;
};

struct ResumeJson {
  enum class Type { continue_, abort, request, response } type = Type::continue_;
  std::string method;                  // request
  std::string url;                     // request
  std::uint16_t status = 0;            // response
  HeaderList headers;                  // request, response
  std::optional<std::string> body;     // request, response
  std::optional<std::string> body_base64;
};

struct ImportedJson {
  double started = 0;
  std::string method;
  std::string url;
  std::string version;
  HeaderList request_headers;
  std::optional<std::string> request_body;
  std::optional<std::string> request_base64;
  std::optional<std::uint16_t> status;
  std::optional<HeaderList> response_headers;
  std::optional<std::string> response_body;
  std::optional<std::string> response_base64;
  std::optional<double> duration_ms;
  std::optional<double> ttfb_ms;
};

inline constexpr std::string_view invalid_base64 = "The body is not valid base64";

// A body given as text wins, also when empty; else the Base64 form decoded; neither is no body.
std::expected<std::optional<std::string>, std::string> body_of(const std::optional<std::string>& text,
                                                               const std::optional<std::string>& base64);

// Each read gives the reader's error text for a value of the wrong shape.
std::expected<ComposedJson, std::string> read_composed(const nlohmann::json& value);
std::expected<ResumeJson, std::string> read_resume(const nlohmann::json& value);
// An import's error keeps its status: InvalidArg for a number that is not finite (which only a
// JS value can hold), GenericFailure for any other shape.
std::expected<std::vector<ImportedJson>, Error> read_imported(const nlohmann::json& value);

}  // namespace tovran::proxy
