// HEVC and AV1 decoding through libavcodec: VAAPI first where the machine has a render
// node, software otherwise (hevc, libdav1d). Pictures leave as RGBA through the same
// colour conversion as the software H.264 path, so switching codecs never shifts colours.
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "ffmpeg.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/native/native_codec.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

using namespace vx::native;

constexpr int kMaxSide = 16384;

AVPixelFormat pick_vaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) {
      return *f;
    }
  }
  // No VAAPI profile for this stream: the decoder's own software format.
  return formats[0];
}

const char* decoder_name(int codec, bool hardware) {
  if (codec == 2) {
    return "hevc";
  }
  // libavcodec's own AV1 decoder only drives hardware; dav1d is the software one.
  return hardware ? "av1" : "libdav1d";
}

CodecContextPtr open_context(int codec, int width, int height, AVBufferRef* device) {
  const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name(codec, device != nullptr));
  if (decoder == nullptr) {
    debug_line("avdec", std::string("no decoder ") + decoder_name(codec, device != nullptr));
    return nullptr;
  }
  CodecContextPtr context(avcodec_alloc_context3(decoder));
  if (!context) {
    return nullptr;
  }
  context->width = width;
  context->height = height;
  // A remote desktop shows the newest picture at once: no frame reordering delay, and
  // only slice threads (frame threads hold pictures back).
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  if (device != nullptr) {
    context->hw_device_ctx = av_buffer_ref(device);
    context->get_format = pick_vaapi;
    if (context->hw_device_ctx == nullptr) {
      return nullptr;
    }
  }
  if (const int r = avcodec_open2(context.get(), decoder, nullptr); r < 0) {
    debug_line("avdec", std::string(decoder->name) + ": " + av_error_text(r));
    return nullptr;
  }
  return context;
}

}  // namespace

struct AvDecoder {
  int codec = 0;
  int width = 0;
  int height = 0;
  BufferPtr device;  // set while decoding in hardware
  CodecContextPtr context;
  FramePtr frame{av_frame_alloc()};
  FramePtr newest{av_frame_alloc()};
  FramePtr transfer{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  SwsPtr scaler;
  std::vector<std::uint8_t> planar;  // I420 for pictures in other formats
  bool pictured = false;             // the current context has produced a picture

  bool valid() const { return context && frame && newest && transfer && packet; }

  // Hardware decoding that fails before its first picture gives way to software.
  bool fall_back_to_software() {
    if (!device || pictured) {
      return false;
    }
    debug_line("avdec", "hardware decoding failed; using software");
    device.reset();
    context = open_context(codec, width, height, nullptr);
    return context != nullptr;
  }

  // Sends one access unit and keeps the newest picture it releases. Returns whether
  // there is a picture, or a negative code.
  int feed(std::span<const std::uint8_t> data) {
    av_packet_unref(packet.get());
    if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) {
      return VX_NATIVE_OUT_OF_MEMORY;
    }
    std::copy(data.begin(), data.end(), packet->data);
    int r = avcodec_send_packet(context.get(), packet.get());
    bool got = false;
    if (r == AVERROR(EAGAIN)) {  // output is waiting: take it, then send again
      got = drain();
      r = avcodec_send_packet(context.get(), packet.get());
    }
    if (r < 0 && r != AVERROR(EAGAIN)) {
      debug_line("avdec", "send: " + av_error_text(r));
      return VX_NATIVE_CODEC_FAILED;
    }
    got = drain() || got;
    return got ? 1 : 0;
  }

  bool drain() {
    bool got = false;
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      av_frame_unref(newest.get());
      av_frame_move_ref(newest.get(), frame.get());
      got = true;
    }
    return got;
  }

  // The newest picture as tightly packed RGBA into `out`.
  int convert(std::span<std::uint8_t> out, int& out_width, int& out_height) {
    const AVFrame* picture = newest.get();
    if (picture->format == AV_PIX_FMT_VAAPI) {
      av_frame_unref(transfer.get());
      if (av_hwframe_transfer_data(transfer.get(), picture, 0) < 0) {
        return VX_NATIVE_OUTPUT_FAILED;
      }
      picture = transfer.get();
    }
    const int w = picture->width;
    const int h = picture->height;
    if (w <= 0 || h <= 0) {
      return 0;
    }
    const std::size_t need = std::size_t(w) * std::size_t(h) * 4;
    if (need > out.size()) {
      return VX_NATIVE_BUFFER_TOO_SMALL;
    }
    const auto format = static_cast<AVPixelFormat>(picture->format);
    // A full-range picture goes through the scaler, which brings it to the limited
    // range the shared conversion expects.
    const bool i420 = format == AV_PIX_FMT_YUV420P && picture->color_range != AVCOL_RANGE_JPEG;
    const auto view = i420 ? frame_view(picture) : to_i420(picture);
    if (!view) {
      return VX_NATIVE_OUTPUT_FAILED;
    }
    if (!vx::codec::i420_to_rgba(*view, out.first(need))) {
      return VX_NATIVE_OUTPUT_FAILED;
    }
    out_width = w;
    out_height = h;
    return 1;
  }

  static std::optional<vx::codec::I420View> frame_view(const AVFrame* p) {
    const auto w = static_cast<std::size_t>(p->width);
    const auto h = static_cast<std::size_t>(p->height);
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (p->linesize[0] <= 0 || p->linesize[1] <= 0 || p->linesize[1] != p->linesize[2]) {
      return std::nullopt;
    }
    const auto ys = static_cast<std::size_t>(p->linesize[0]);
    const auto cs = static_cast<std::size_t>(p->linesize[1]);
    return vx::codec::I420View{{p->data[0], ys * (h - 1) + w},
                               {p->data[1], cs * (ch - 1) + cw},
                               {p->data[2], cs * (ch - 1) + cw},
                               ys,
                               cs,
                               static_cast<std::uint32_t>(w),
                               static_cast<std::uint32_t>(h)};
  }

  // Other layouts (NV12 from VAAPI, 10-bit, 4:4:4) are first brought to 8-bit I420.
  std::optional<vx::codec::I420View> to_i420(const AVFrame* p) {
    const int w = p->width, h = p->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto format = static_cast<AVPixelFormat>(p->format);
    if (format == AV_PIX_FMT_YUV420P && p->color_range == AVCOL_RANGE_JPEG) {
      format = AV_PIX_FMT_YUVJ420P;
    }
    scaler.reset(sws_getCachedContext(scaler.release(), w, h, format, w, h, AV_PIX_FMT_YUV420P,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) {
      return std::nullopt;
    }
    const std::size_t luma = std::size_t(w) * h, chroma = std::size_t(cw) * ch;
    planar.resize(luma + 2 * chroma);
    std::uint8_t* planes[4] = {planar.data(), planar.data() + luma, planar.data() + luma + chroma,
                               nullptr};
    const int strides[4] = {w, cw, cw, 0};
    if (sws_scale(scaler.get(), p->data, p->linesize, 0, h, planes, strides) != h) {
      return std::nullopt;
    }
    return vx::codec::I420View{{planes[0], luma},
                               {planes[1], chroma},
                               {planes[2], chroma},
                               std::size_t(w),
                               std::size_t(cw),
                               static_cast<std::uint32_t>(w),
                               static_cast<std::uint32_t>(h)};
  }

  int decode(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, int& w, int& h) {
    int r = feed(data);
    if (r < 0 && fall_back_to_software()) {
      r = feed(data);
    }
    if (r <= 0) {
      return r;
    }
    pictured = true;
    return convert(out, w, h);
  }
};

extern "C" {

AvDecoder* avdec_open(int codec, int width, int height) try {
  init_once();
  if ((codec != 2 && codec != 3) || width < 1 || height < 1 || width > kMaxSide ||
      height > kMaxSide) {
    return nullptr;
  }
  auto decoder = std::make_unique<AvDecoder>();
  decoder->codec = codec;
  decoder->width = width;
  decoder->height = height;
  decoder->device = open_vaapi_device();
  if (decoder->device) {
    decoder->context = open_context(codec, width, height, decoder->device.get());
    if (!decoder->context) {
      decoder->device.reset();
    }
  }
  if (!decoder->context) {
    decoder->context = open_context(codec, width, height, nullptr);
  }
  if (!decoder->valid()) {
    return nullptr;
  }
  return decoder.release();
} catch (const std::bad_alloc&) {
  return nullptr;
}

int avdec_decode(AvDecoder* decoder, const uint8_t* data, int length, uint8_t* out, int capacity,
                 int* width, int* height) try {
  if (decoder == nullptr || data == nullptr || length <= 0 || out == nullptr || capacity < 0 ||
      width == nullptr || height == nullptr) {
    return VX_NATIVE_BAD_ARGUMENT;
  }
  *width = 0;
  *height = 0;
  int w = 0, h = 0;
  const int r = decoder->decode({data, static_cast<std::size_t>(length)},
                                {out, static_cast<std::size_t>(capacity)}, w, h);
  if (r == 1) {
    *width = w;
    *height = h;
  }
  return r;
} catch (const std::bad_alloc&) {
  return VX_NATIVE_OUT_OF_MEMORY;
}

void avdec_close(AvDecoder* decoder) { delete decoder; }

int vx_native_abi_version(void) { return VX_NATIVE_ABI_VERSION; }

}  // extern "C"
