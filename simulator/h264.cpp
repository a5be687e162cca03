#include "h264.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace tovran::simulator {
namespace {

int even(int v) { return v + (v & 1); }

std::uint8_t clip(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 limited range, as the stream's colour description says.
void bgra_to_i420(const Picture& p, int width, int height, std::vector<std::uint8_t> (&out)[3]) {
  out[0].resize(static_cast<std::size_t>(width) * height);
  out[1].resize(static_cast<std::size_t>(width / 2) * (height / 2));
  out[2].resize(out[1].size());
  auto pixel = [&](int x, int y) {
    x = std::min(x, p.width - 1);  // the padding repeats the last column and row
    y = std::min(y, p.height - 1);
    return p.planes[0] + static_cast<std::size_t>(y) * p.strides[0] + static_cast<std::size_t>(x) * 4;
  };
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = out[0].data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* px = pixel(x, y);
      const int b = px[0], g = px[1], r = px[2];
      row[x] = clip(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      int b = 0, g = 0, r = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint8_t* px = pixel(2 * x + dx, 2 * y + dy);
          b += px[0], g += px[1], r += px[2];
        }
      b = (b + 2) / 4, g = (g + 2) / 4, r = (r + 2) / 4;
      const std::size_t at = static_cast<std::size_t>(y) * (width / 2) + x;
      out[1][at] = clip(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      out[2][at] = clip(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

// NV12 at an odd size is copied into even planes, repeating the last column and row.
void pad_nv12(const Picture& p, int width, int height, std::vector<std::uint8_t> (&out)[3]) {
  out[0].resize(static_cast<std::size_t>(width) * height);
  out[1].resize(static_cast<std::size_t>(width) * (height / 2));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = p.planes[0] + static_cast<std::size_t>(std::min(y, p.height - 1)) * p.strides[0];
    std::uint8_t* dst = out[0].data() + static_cast<std::size_t>(y) * width;
    std::memcpy(dst, src, static_cast<std::size_t>(p.width));
    if (width > p.width) dst[width - 1] = src[p.width - 1];
  }
  const int chroma_rows = (p.height + 1) / 2;
  for (int y = 0; y < height / 2; ++y) {
    const std::uint8_t* src = p.planes[1] + static_cast<std::size_t>(std::min(y, chroma_rows - 1)) * p.strides[1];
    std::memcpy(out[1].data() + static_cast<std::size_t>(y) * width, src, static_cast<std::size_t>(std::min(width, even(p.width))));
  }
}

}  // namespace

std::unique_ptr<H264Session> H264Session::create(int width, int height, Picture::Format format, bool low_latency,
                                                 int& status) {
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    status = -2;
    return nullptr;
  }
  // The fastest preset drops CABAC and the 8x8 transform; High profile keeps both.
  param.b_cabac = 1;
  param.analyse.b_transform_8x8 = 1;
  param.i_bframe = 0;
  param.i_keyint_max = 600;
  param.i_scenecut_threshold = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = 12000;  // kbit/s
  param.i_fps_num = 60;
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = 1000000;
  param.b_annexb = 0;
  param.b_repeat_headers = 0;
  param.i_log_level = X264_LOG_NONE;
  param.vui.i_colorprim = 6;  // SMPTE 170M: BT.601
  param.vui.i_transfer = 6;
  param.vui.i_colmatrix = 6;
  param.vui.b_fullrange = 0;
  param.i_csp = format == Picture::Format::nv12 ? X264_CSP_NV12 : X264_CSP_I420;
  param.i_width = even(width);
  param.i_height = even(height);
  if (!low_latency) {
    param.i_threads = 1;
    param.b_sliced_threads = 0;
  }
  if (x264_param_apply_profile(&param, "high") < 0) {
    status = -3;
    return nullptr;
  }
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) {
    status = -1;
    return nullptr;
  }
  std::unique_ptr<H264Session> s(new H264Session);
  s->encoder_ = encoder;
  s->width_ = param.i_width;
  s->height_ = param.i_height;
  s->format_ = format;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder, &nals, &count) >= 0) {
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;  // not the encoder's own SEI
      if (nals[i].i_payload <= 4) continue;
      s->parameter_sets_.emplace_back(reinterpret_cast<const char*>(nals[i].p_payload) + 4, nals[i].i_payload - 4);
    }
  }
  status = 0;
  return s;
}

H264Session::~H264Session() {
  if (encoder_) x264_encoder_close(encoder_);
}

std::optional<H264Session::Frame> H264Session::encode(const Picture& picture, std::int64_t pts, bool force_keyframe) {
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.i_pts = pts;
  in.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (format_ == Picture::Format::bgra) {
    bgra_to_i420(picture, width_, height_, planes_);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) in.img.plane[i] = planes_[i].data();
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = in.img.i_stride[2] = width_ / 2;
  } else {
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    if (picture.width == width_ && picture.height == height_) {
      for (int i = 0; i < 2; ++i) {
        in.img.plane[i] = const_cast<std::uint8_t*>(picture.planes[i]);
        in.img.i_stride[i] = picture.strides[i];
      }
    } else {
      pad_nv12(picture, width_, height_, planes_);
      for (int i = 0; i < 2; ++i) {
        in.img.plane[i] = planes_[i].data();
        in.img.i_stride[i] = width_;
      }
    }
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  // One frame in, one out: should the encoder still hold it, complete it before returning.
  while (size == 0 && x264_encoder_delayed_frames(encoder_) > 0)
    size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &out);
  if (size <= 0) return std::nullopt;
  Frame frame;
  frame.keyframe = out.b_keyframe != 0;
  for (int i = 0; i < count; ++i) frame.length_prefixed.append(reinterpret_cast<const char*>(nals[i].p_payload), nals[i].i_payload);
  return frame;
}

}  // namespace tovran::simulator
