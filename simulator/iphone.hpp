#pragma once

#include <string>
#include <string_view>

namespace tovran::simulator::iphone {

// The ASCII hexadecimal digits of the text, lower-cased; everything else dropped.
std::string hex_only(std::string_view text);

// iPhone mode: finds the cabled device, captures its screen into the encoder and serves commands.
// Never returns.
[[noreturn]] void run(const std::string& device_id, const std::string& device_name, const std::string& sysroot);

}  // namespace tovran::simulator::iphone
