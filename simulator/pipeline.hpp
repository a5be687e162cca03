#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "h264.hpp"
#include "picture.hpp"

namespace tovran::simulator {

// Every picture's way to standard output: a session per picture size (announced by an 'S'
// record), one 'V' record in Annex-B form per frame, forced keyframes, pause, and the throttle
// that keeps screen changes to 60 encodes a second. All of it lives on the encoding queue.
class Pipeline {
 public:
  using Source = std::function<std::optional<Picture>()>;

  // The picture `encode_now` shows: the simulator's screen, or the iPhone's last frame.
  void set_source(Source source) { source_ = std::move(source); }

  void encode_picture(const Picture& picture);
  void encode_now();
  // A screen change: encodes now, or once 1/60 s has passed since the last encode.
  void changed();

  void keyframe();
  void resume();
  void pause() { watching_ = false; }
  bool watching() const { return watching_; }

  // Readies the encoder with one small throw-away frame; writes nothing.
  static void warm_up();

 private:
  Source source_;
  std::unique_ptr<H264Session> session_;
  int session_width_ = 0, session_height_ = 0;
  bool want_keyframe_ = true;
  bool watching_ = true;
  bool pending_ = false;
  std::uint64_t last_encode_ = 0;
};

// The one pipeline, touched only from the encoding queue.
Pipeline& pipeline();

// Nanoseconds of a clock that never jumps.
std::uint64_t uptime_ns();

}  // namespace tovran::simulator
