#pragma once
// Owners for FFmpeg's encoder objects and the copy of a converted picture into an
// encoder's frame: what the test streams and the benchmark's x264 candidate share.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vx::native::testing {

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Copies packed I420 (the Y, U and V planes back to back, without padding) into a
// writable YUV420P frame of the same size, whose rows may be padded.
inline void copy_i420(std::span<const std::uint8_t> i420, std::uint32_t width, std::uint32_t height,
                      AVFrame& frame) {
  const std::size_t luma = std::size_t{width} * height;
  const std::uint8_t* planes[3] = {i420.data(), i420.data() + luma, i420.data() + luma + luma / 4};
  const std::size_t widths[3] = {width, width / 2, width / 2};
  const std::size_t rows[3] = {height, height / 2, height / 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t y = 0; y < rows[p]; ++y) {
      std::copy_n(planes[p] + y * widths[p], widths[p], frame.data[p] + y * frame.linesize[p]);
    }
  }
}

}  // namespace vx::native::testing
