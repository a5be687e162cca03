#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovran::simulator {

// The 4-byte start code that leads every NAL unit in Annex-B form.
inline constexpr std::string_view kStartCode{"\0\0\0\1", 4};

// Appends the units of length-prefixed data (each led by a 4-byte big-endian length) in Annex-B
// form. A length that runs past the data ends the walk: the units before it are kept.
void append_annex_b(std::string& out, std::string_view length_prefixed);

// One access unit in Annex-B form: for a keyframe its parameter sets first, then the frame.
std::string access_unit(bool keyframe, const std::vector<std::string>& parameter_sets, std::string_view length_prefixed);

}  // namespace tovran::simulator
