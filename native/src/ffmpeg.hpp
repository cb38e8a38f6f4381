#pragma once
// FFmpeg objects owned from the moment they are made, and the library's process-wide
// set-up (its log kept quiet unless VX_CODEC_DEBUG asks for it).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <optional>
#include <string>

#include "debug.hpp"

namespace vx::native {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// Sets up FFmpeg's logging once per process; every entry point calls it first.
void init_once();

std::string av_error_text(int code);

// The first DRM render node ("/dev/dri/renderD128" and up), or none on a machine
// without a GPU driver.
std::optional<std::string> first_render_node();

// A VAAPI device on the first render node, or null.
BufferPtr open_vaapi_device();

}  // namespace vx::native
