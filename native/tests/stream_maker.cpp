/*
 * Builds encoded HEVC or AV1 test streams in-process with FFmpeg software encoders. The content
 * overload renders each frame from a SyntheticDesktop into a BGRA picture and hands the pictures
 * to the picture overload. That overload opens the first encoder on the codec's list that accepts
 * the settings. It converts each picture to I420, sends it, and drains the packets ready after
 * each frame and after a final flush. A stream is returned only when every frame came out as
 * exactly one packet.
 */
#include "stream_maker.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <cstdlib>
#include <memory>

#include "ffmpeg_frame.hpp"
#include "vx/codec/yuv.hpp"

namespace vx::native::testing {
namespace {

// Returns null when FFmpeg has no encoder of this name or the encoder refuses these settings. The
// per-name options ask each encoder for its fastest preset with no lookahead.
ContextPtr open_encoder(const char* name, std::uint32_t w, std::uint32_t h, std::uint32_t bitrate) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    return nullptr;
  }
  ContextPtr c(avcodec_alloc_context3(codec));
  c->width = static_cast<int>(w);
  c->height = static_cast<int>(h);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // The time base is the inverse of the frame rate, so a pts of i means frame i.
  c->time_base = {1, 60};
  c->framerate = {60, 1};
  c->bit_rate = bitrate;
  // A long key-frame interval and no B-frames keep packets in input order, which the
  // one-packet-per-frame check below relies on.
  c->gop_size = 600;
  c->max_b_frames = 0;
  c->thread_count = 1;
  AVDictionary* options = nullptr;
  const std::string n = name;
  if (n == "libx265") {
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    // repeat-headers puts the parameter sets in the stream itself, so the first unit carries them.
    av_dict_set(&options, "x265-params", "log-level=none:repeat-headers=1", 0);
  } else if (n == "libsvtav1") {
    av_dict_set(&options, "preset", "12", 0);
    av_dict_set(&options, "svtav1-params", "pred-struct=1:lp=1", 0);
  } else if (n == "libaom-av1") {
    av_dict_set(&options, "cpu-used", "8", 0);
    av_dict_set(&options, "usage", "realtime", 0);
    av_dict_set(&options, "lag-in-frames", "0", 0);
  }
  // avcodec_open2 consumes the options it recognises. Whatever is left is freed on success and on
  // failure alike.
  const int r = avcodec_open2(c.get(), codec, &options);
  av_dict_free(&options);
  return r < 0 ? nullptr : std::move(c);
}

}  // namespace

std::optional<Stream> make_stream(int codec, std::uint32_t w, std::uint32_t h,
                                  codec::testing::Content content, int frames,
                                  std::uint32_t bitrate) {
  codec::testing::SyntheticDesktop desk(w, h, content);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < frames; ++i) {
    std::vector<std::uint8_t> bgra(desk.frame_bytes());
    desk.render(static_cast<std::uint64_t>(i), bgra);
    pictures.push_back(std::move(bgra));
  }
  return make_stream(codec, w, h, std::move(pictures), bitrate);
}

std::optional<Stream> make_stream(int codec, std::uint32_t w, std::uint32_t h,
                                  std::vector<std::vector<std::uint8_t>> frames,
                                  std::uint32_t bitrate) {
  av_log_set_level(AV_LOG_QUIET);
  // With 0 as the third argument, setenv keeps any SVT_LOG value already set in the environment.
  setenv("SVT_LOG", "1", 0);  // SVT-AV1 reports its configuration unless told otherwise
  Stream stream;
  ContextPtr c;
  // Codec 2 tries x265 only. Any other value tries SVT-AV1 and then libaom, in that order.
  for (const char* name : codec == 2 ? std::vector<const char*>{"libx265"}
                                     : std::vector<const char*>{"libsvtav1", "libaom-av1"}) {
    if ((c = open_encoder(name, w, h, bitrate))) {
      stream.encoder = name;
      break;
    }
  }
  if (!c) {
    return std::nullopt;
  }
  // One frame is reused for every picture. av_frame_make_writable below gives it fresh buffers if
  // the encoder still holds the previous ones.
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = static_cast<int>(w);
  frame->height = static_cast<int>(h);
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    return std::nullopt;
  }
  // Drains every packet that is ready now. It stops at the first nonzero return, which covers both
  // "needs more input" and end of stream.
  auto collect = [&] {
    while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
      stream.units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A stride of w * 4 means rows are tightly packed; for example, 64 pixels wide gives 256 bytes
    // per row.
    auto i420 = codec::bgra_to_i420(frames[i], w, h, std::size_t{w} * 4);
    if (!i420 || av_frame_make_writable(frame.get()) < 0) {
      return std::nullopt;
    }
    copy_i420(*i420, w, h, *frame);
    frame->pts = static_cast<std::int64_t>(i);
    if (avcodec_send_frame(c.get(), frame.get()) < 0) {
      return std::nullopt;
    }
    collect();
  }
  // A null frame starts draining, so the following collect picks up any packets the encoder still
  // held.
  avcodec_send_frame(c.get(), nullptr);
  collect();
  stream.frames = std::move(frames);
  // This check makes units[i] always correspond to frames[i]; a merged or dropped frame yields
  // nullopt.
  if (stream.units.size() != stream.frames.size()) {
    return std::nullopt;
  }
  return stream;
}

}  // namespace vx::native::testing

// x265 3.5 keeps some of its per-encoder tables for the life of the process; the test
// build's leak checker is told so instead of failing every run on the library's account.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
