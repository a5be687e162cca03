#pragma once

// Bodies the host hands over as text or as Base64.

#include <optional>
#include <string>
#include <string_view>

namespace tovran::proxy {

// Standard Base64 in its one canonical form: padding where the length calls for it, zero bits
// after the last byte, and no white space. Anything else is absent.
std::optional<std::string> base64_decode(std::string_view text);


}  // namespace tovran::proxy
