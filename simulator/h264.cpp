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

// BT.601 limited range, as the stream's colour description says. Works on pairs of rows so each
// 2x2 block is read once; the padding of an odd size repeats the last column and row.
void bgra_to_i420(const Picture& p, int width, int height, std::vector<std::uint8_t> (&out)[3]) {
  out[0].resize(static_cast<std::size_t>(width) * height);
  out[1].resize(static_cast<std::size_t>(width / 2) * (height / 2));
  out[2].resize(out[1].size());
  const auto row_of = [&](int y) { return p.planes[0] + static_cast<std::size_t>(std::min(y, p.height - 1)) * p.strides[0]; };
  const auto luma = [](int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); };
  for (int y = 0; y < height; y += 2) {
    const std::uint8_t* rows[2] = {row_of(y), row_of(y + 1)};
    std::uint8_t* ys[2] = {out[0].data() + static_cast<std::size_t>(y) * width, out[0].data() + static_cast<std::size_t>(y + 1) * width};
    std::uint8_t* u = out[1].data() + static_cast<std::size_t>(y / 2) * (width / 2);
    std::uint8_t* v = out[2].data() + static_cast<std::size_t>(y / 2) * (width / 2);
    for (int x = 0; x < width; x += 2) {
      const int x0 = std::min(x, p.width - 1) * 4, x1 = std::min(x + 1, p.width - 1) * 4;
      int b = 0, g = 0, r = 0;
      for (int k = 0; k < 2; ++k) {
        const std::uint8_t* a = rows[k] + x0;
        const std::uint8_t* c = rows[k] + x1;
        ys[k][x] = luma(a[2], a[1], a[0]);
        ys[k][x + 1] = luma(c[2], c[1], c[0]);
        b += a[0] + c[0], g += a[1] + c[1], r += a[2] + c[2];
      }
      b = (b + 2) >> 2, g = (g + 2) >> 2, r = (r + 2) >> 2;
      u[x / 2] = clip(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      v[x / 2] = clip(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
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
