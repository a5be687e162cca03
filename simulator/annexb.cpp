#include "annexb.hpp"

#include <cstdint>

namespace tovran::simulator {

void append_annex_b(std::string& out, std::string_view data) {
  std::size_t at = 0;
  while (data.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    const std::uint64_t n = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (at + 4 + n > data.size()) break;
    out.append(kStartCode);
    out.append(data.substr(at + 4, n));
    at += 4 + n;
  }
}

std::string access_unit(bool keyframe, const std::vector<std::string>& parameter_sets, std::string_view length_prefixed) {
  std::string out;
  if (keyframe) {
    for (const auto& set : parameter_sets) {
      out.append(kStartCode);
      out.append(set);
    }
  }
  append_annex_b(out, length_prefixed);
  return out;
}

}  // namespace tovran::simulator
