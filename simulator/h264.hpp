#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "picture.hpp"

struct x264_t;

namespace tovran::simulator {

// One H.264 encoder session for one picture size, standing in for the system encoder: High
// profile, no B-frames, one frame in and one out, keyframes only when forced or every 600 frames,
// 12 Mbit/s at 60 frames per second. Output is length-prefixed; the parameter sets (SPS and PPS)
// come separately, as a system encoder's format description gives them.
class H264Session {
 public:
  // Nothing when the encoder refuses the settings; `status` then says why (negative).
  static std::unique_ptr<H264Session> create(int width, int height, Picture::Format format, bool low_latency,
                                             int& status);
  ~H264Session();
  H264Session(const H264Session&) = delete;
  H264Session& operator=(const H264Session&) = delete;

  struct Frame {
    bool keyframe = false;
    std::string length_prefixed;
  };
  // Encodes one picture at `pts` (microseconds) and returns its frame once complete.
  std::optional<Frame> encode(const Picture& picture, std::int64_t pts, bool force_keyframe);

  const std::vector<std::string>& parameter_sets() const { return parameter_sets_; }
  Picture::Format format() const { return format_; }

 private:
  H264Session() = default;

  x264_t* encoder_ = nullptr;
  int width_ = 0, height_ = 0;  // the coded size: the picture's, rounded up to even
  Picture::Format format_ = Picture::Format::bgra;
  std::vector<std::string> parameter_sets_;
  std::vector<std::uint8_t> planes_[3];  // converted or padded picture, reused between frames
};

}  // namespace tovran::simulator
