#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovran-proxy/body_decode.hpp"
#include "tovran-proxy/flow.hpp"

namespace tovran::proxy {

// One side of a flow as the host reads it: decoded when whole, as text when UTF-8, else Base64.
BodyView view(const HeaderList& headers, std::string_view kept, std::uint64_t seen);
// The same from `decoded`, what `decode_bounded` made of `kept` by its content encoding.
BodyView view(const HeaderList& headers, std::string_view kept, std::uint64_t seen,
              const std::optional<Decoded>& decoded);

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // without port or brackets
  std::string path;    // path and query
  bool operator==(const UrlParts&) const = default;
};

UrlParts split_url(std::string_view url);

// The operation name of a GraphQL request body: its `operationName`, else the name after the
// leading keyword of its `query`.
std::optional<std::string> graphql_operation(std::string_view body);

}  // namespace tovran::proxy
