#pragma once

#include <cstdint>
#include <memory>

namespace tovran::simulator {

// A picture handed to the encoder, read in place: the planes belong to whoever made it, and
// `owner` keeps them alive while the picture is held.
struct Picture {
  enum class Format { bgra, nv12 };
  Format format = Format::bgra;
  int width = 0, height = 0;
  // BGRA: one plane of 4 bytes per pixel. NV12: luma plane, then interleaved chroma at half size.
  const std::uint8_t* planes[2] = {nullptr, nullptr};
  int strides[2] = {0, 0};
  std::shared_ptr<const void> owner;
};

}  // namespace tovran::simulator
