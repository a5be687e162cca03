#pragma once

// Bodies the host hands over as text or as Base64.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovran::proxy {

// Standard Base64 in its one canonical form: padding where the length calls for it, zero bits
// after the last byte, and no white space. Anything else is absent.
std::optional<std::string> base64_decode(std::string_view text);

inline constexpr std::string_view invalid_base64 = "The body is not valid base64";

// A body given as text wins, also when empty; else the Base64 form decoded; neither is no body.
std::expected<std::optional<std::string>, std::string> body_of(const std::optional<std::string>& text,
                                                               const std::optional<std::string>& base64);

}  // namespace tovran::proxy
