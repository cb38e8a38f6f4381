/*
 * Wraps libavcodec's libx264 encoder behind a private State. create opens a 60 fps context with a
 * capped rate and a fixed VBV buffer, allocates the frame and packet, and returns null on any
 * failure. encode converts BGRA into a reused I420 buffer, copies it into the frame, stamps a
 * rising pts, sends the frame, and drains every ready packet into one byte vector.
 */
#include "x264_encoder.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <string>

#include "ffmpeg_frame.hpp"
#include "vx/codec/yuv.hpp"

namespace vx::bench {
namespace {

// Without about this much buffer x264 starves key frames of text (tens of KB, ~30 dB).
constexpr int kVbvBufferBits = 1600000;

}  // namespace

// Holds the libav objects and scratch buffer, so the header needs no FFmpeg includes; pts counts
// frames in the 1/60 s time base.
struct X264Encoder::State {
  native::testing::ContextPtr context;
  native::testing::FramePtr frame{av_frame_alloc()};
  native::testing::PacketPtr packet{av_packet_alloc()};
  std::vector<std::uint8_t> i420;
  std::int64_t pts = 0;
};

X264Encoder::X264Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
X264Encoder::~X264Encoder() = default;

std::unique_ptr<X264Encoder> X264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t bitrate) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  auto state = std::make_unique<State>();
  // The frame and packet allocations are checked here, before the context exists.
  if (codec == nullptr || !state->frame || !state->packet) {
    return nullptr;
  }
  state->context.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = state->context.get();
  if (c == nullptr) {
    return nullptr;
  }
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = {1, 60};
  c->framerate = {60, 1};
  c->bit_rate = bitrate;
  // With the maximum rate equal to the target rate, the VBV buffer bounds how far any stretch can
  // overshoot it.
  c->rc_max_rate = bitrate;
  c->rc_buffer_size = kVbvBufferBits;
  c->gop_size = 100000;  // the host forces key frames itself
  c->max_b_frames = 0;
  c->thread_count = 1;  // as OpenH264 runs here
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "profile", "baseline", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  av_dict_set(&options, "x264-params", "log=-1", 0);
  // avcodec_open2 removes the options it used from the dictionary; whatever is left is freed
  // either way.
  const int r = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (r < 0) {
    return nullptr;
  }
  state->frame->format = AV_PIX_FMT_YUV420P;
  state->frame->width = c->width;
  state->frame->height = c->height;
  if (av_frame_get_buffer(state->frame.get(), 0) < 0) {
    return nullptr;
  }
  return std::unique_ptr<X264Encoder>(new X264Encoder(std::move(state)));
}

Result<std::vector<std::uint8_t>> X264Encoder::encode(std::span<const std::uint8_t> bgra,
                                                      std::size_t stride, bool force_keyframe) {
  State& s = *state_;
  const auto w = static_cast<std::uint32_t>(s.context->width);
  const auto h = static_cast<std::uint32_t>(s.context->height);
  s.i420.resize(codec::i420_size(w, h));
  if (auto converted = codec::bgra_to_i420_into(bgra, w, h, stride, s.i420); !converted) {
    return std::unexpected(converted.error());
  }
  // The encoder may still hold a reference to the last frame; making it writable gives this call
  // its own buffer before the copy.
  if (av_frame_make_writable(s.frame.get()) < 0) {
    return fail("x264: frame not writable");
  }
  native::testing::copy_i420(s.i420, w, h, *s.frame);
  s.frame->pts = s.pts++;
  s.frame->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(s.context.get(), s.frame.get()) < 0) {
    return fail("x264: encode failed");
  }
  std::vector<std::uint8_t> out;
  // Drains until the encoder has nothing ready, so the result may be empty when the encoder holds
  // the frame back.
  while (avcodec_receive_packet(s.context.get(), s.packet.get()) == 0) {
    out.insert(out.end(), s.packet->data, s.packet->data + s.packet->size);
    av_packet_unref(s.packet.get());
  }
  return out;
}

}  // namespace vx::bench
