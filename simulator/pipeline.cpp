#include "pipeline.hpp"

#include <time.h>

#include <string>

#include "annexb.hpp"
#include "records.hpp"

namespace tovran::simulator {
namespace {

constexpr std::uint64_t kFrameSpacing = 16'666'666;  // ns: at most 60 encodes a second

}  // namespace

std::uint64_t uptime_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

Pipeline& pipeline() {
  static Pipeline* p = new Pipeline;  // never destroyed: the process ends with _exit
  return *p;
}

void Pipeline::encode_picture(const Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return;
  if (!session_ || picture.width != session_width_ || picture.height != session_height_ ||
      picture.format != session_->format()) {
    session_.reset();
    int status = 0;
    session_ = H264Session::create(picture.width, picture.height, picture.format, true, status);
    if (!session_) session_ = H264Session::create(picture.width, picture.height, picture.format, false, status);
    if (!session_) fail("The video encoder could not be started (" + std::to_string(status) + ").");
    session_width_ = picture.width;
    session_height_ = picture.height;
    want_keyframe_ = true;
    emit('S', "{\"width\":" + std::to_string(picture.width) + ",\"height\":" + std::to_string(picture.height) + "}");
  }
  last_encode_ = uptime_ns();
  const bool force = want_keyframe_;
  want_keyframe_ = false;
  auto frame = session_->encode(picture, static_cast<std::int64_t>(last_encode_ / 1000), force);
  if (!frame) return;  // an encoder error drops the frame, as a failed callback would
  emit('V', access_unit(frame->keyframe, session_->parameter_sets(), frame->length_prefixed));
}

void Pipeline::encode_now() {
  pending_ = false;
  if (!source_) return;
  if (auto picture = source_()) encode_picture(*picture);
}

void Pipeline::changed() {
  if (pending_ || !watching_) return;
  pending_ = true;
  const std::uint64_t since = uptime_ns() - last_encode_;
  if (since > kFrameSpacing - 1) {
    encode_now();
    return;
  }
  queues().encoding.after(std::chrono::nanoseconds(kFrameSpacing - since), [] { pipeline().encode_now(); });
}

void Pipeline::keyframe() {
  if (!watching_) return;
  want_keyframe_ = true;
  encode_now();
}

void Pipeline::resume() {
  watching_ = true;
  want_keyframe_ = true;
  encode_now();
}

void Pipeline::warm_up() {
  int status = 0;
  auto session = H264Session::create(128, 128, Picture::Format::bgra, true, status);
  if (!session) return;
  auto black = std::make_shared<std::vector<std::uint8_t>>(128 * 128 * 4, 0);
  Picture p;
  p.width = p.height = 128;
  p.planes[0] = black->data();
  p.strides[0] = 128 * 4;
  p.owner = black;
  session->encode(p, 0, false);
}

}  // namespace tovran::simulator
