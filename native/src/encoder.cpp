// Hardware video encoders through libavcodec: NVENC and VAAPI. Each back-end walks the
// codecs from the caller's ceiling down (AV1, HEVC, H.264) and keeps the first that
// opens. Streams are low-delay constant bitrate without B-frames, carry their parameter
// sets in band before every key frame, and start a key frame on request.
//
// On a machine without the driver (no CUDA library, no render node) every open fails
// quietly and the caller goes on with its software encoder.
#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "ffmpeg.hpp"
#include "mf_rules.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/native/native_codec.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

using namespace vx::native;

enum class Api { Nvenc, Vaapi };

struct Request {
  int width, height, bitrate, preset;
  bool allow444;
  int ceiling;
};

struct PresetSettings {
  const char* nvenc_preset;
  const char* nvenc_tune;
  int gop;
};

// Preset 0 favours quality with 90-frame key-frame spacing, preset 2 the lowest latency with 24
// frames, and any other value takes the middle settings.
PresetSettings preset_settings(int preset) {
  switch (preset) {
    case 0:
      return {"p5", "hq", 90};
    case 2:
      return {"p1", "ull", 24};
    default:
      return {"p3", "ll", 60};
  }
}

const char* encoder_name(Api api, int codec) {
  // These arrays are indexed by codec 1 to 3. The open loop only passes values in that range, and
  // slot 0 is never used.
  static const char* const nvenc[] = {"", "h264_nvenc", "hevc_nvenc", "av1_nvenc"};
  static const char* const vaapi[] = {"", "h264_vaapi", "hevc_vaapi", "av1_vaapi"};
  return api == Api::Nvenc ? nvenc[codec] : vaapi[codec];
}

const char* tag(Api api) { return api == Api::Nvenc ? "nvenc" : "vaenc"; }

// Owns an option dictionary for avcodec_open2, which removes the entries it uses. Whatever remains
// is freed when the Dict is destroyed.
struct Dict {
  AVDictionary* d = nullptr;
  ~Dict() { av_dict_free(&d); }
  void set(const char* key, const char* value) { av_dict_set(&d, key, value, 0); }
};

}  // namespace

struct EncoderSession {
  Api api = Api::Nvenc;
  // Both codec and chroma are overwritten by try_codec when a codec opens; the caller only sees
  // them after a successful open.
  int width = 0, height = 0, codec = 1, chroma = 1;
  std::string label;
  BufferPtr device;  // VAAPI only
  BufferPtr frames;  // VAAPI only: the pool of GPU surfaces
  CodecContextPtr context;
  FramePtr frame{av_frame_alloc()};    // what the encoder reads (system memory)
  FramePtr surface{av_frame_alloc()};  // VAAPI: the uploaded copy
  PacketPtr packet{av_packet_alloc()};
  SwsPtr scaler;                   // BGRA -> YUV 4:4:4 for the 4:4:4 streams
  std::vector<std::uint8_t> nv12;  // VAAPI: the CPU conversion's output
  // Counts frames in the 1/120 time base set by configure, one tick per encode call.
  std::int64_t pts = 0;

  // Fills `frame` from the caller's BGRA picture.
  bool fill(const std::uint8_t* bgra, int stride) {
    // The encoder may still hold a reference to the previous frame's buffer. Making it writable
    // first keeps that picture intact while this one is written.
    if (av_frame_make_writable(frame.get()) < 0) {
      return false;
    }
    const auto row = static_cast<std::size_t>(width) * 4;
    const auto rows = static_cast<std::size_t>(height);
    if (frame->format == AV_PIX_FMT_BGR0) {
      for (std::size_t y = 0; y < rows; ++y) {
        // Rows are copied one at a time because the caller's stride and the frame's linesize can
        // differ.
        std::copy_n(bgra + y * stride, row, frame->data[0] + y * frame->linesize[0]);
      }
      return true;
    }
    if (frame->format == AV_PIX_FMT_NV12) {
      const std::size_t luma = static_cast<std::size_t>(width) * rows;
      // NV12 is a full-size luma plane followed by interleaved UV at half height. Example: 1920 x
      // 1080 needs 2,073,600 + 1,036,800 bytes. Open requires an even height, so rows / 2 covers
      // every chroma row.
      nv12.resize(luma + luma / 2);
      vx::codec::bgra_to_nv12({bgra, static_cast<std::size_t>(stride) * rows},
                              static_cast<std::size_t>(stride), width, height, nv12);
      for (std::size_t y = 0; y < rows; ++y) {
        std::copy_n(nv12.data() + y * width, width, frame->data[0] + y * frame->linesize[0]);
      }
      for (std::size_t y = 0; y < rows / 2; ++y) {
        std::copy_n(nv12.data() + luma + y * width, width, frame->data[1] + y * frame->linesize[1]);
      }
      return true;
    }
    const std::uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
    const int src_stride[4] = {stride, 0, 0, 0};
    // Only YUV444P frames reach this point, and allocate_input has built the scaler for that
    // format.
    return sws_scale(scaler.get(), src, src_stride, 0, height, frame->data, frame->linesize) ==
           height;
  }

  int encode(const std::uint8_t* bgra, int stride, bool key, std::span<std::uint8_t> out,
             int& length) {
    if (!fill(bgra, stride)) {
      return VX_NATIVE_INPUT_FAILED;
    }
    AVFrame* input = frame.get();
    if (api == Api::Vaapi) {
      // Each frame takes a fresh surface from the pool of four and uploads the NV12 picture into
      // it. The encoder then reads the GPU copy instead of system memory.
      av_frame_unref(surface.get());
      if (av_hwframe_get_buffer(frames.get(), surface.get(), 0) < 0 ||
          av_hwframe_transfer_data(surface.get(), frame.get(), 0) < 0) {
        return VX_NATIVE_INPUT_FAILED;
      }
      input = surface.get();
    }
    input->pts = pts++;
    input->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (const int r = avcodec_send_frame(context.get(), input); r < 0) {
      debug_line(tag(api), "send: " + av_error_text(r));
      return VX_NATIVE_CODEC_FAILED;
    }
    // Zero-latency settings give one packet per frame; should the encoder hold one back
    // and release two at once, both go out together rather than adding a frame of delay.
    std::size_t written = 0;
    int r = 0;
    while ((r = avcodec_receive_packet(context.get(), packet.get())) == 0) {
      const auto size = static_cast<std::size_t>(packet->size);
      // written never exceeds out.size(), so this subtraction cannot wrap. When a packet does not
      // fit it is dropped, and the call returns before length is set.
      if (size > out.size() - written) {
        av_packet_unref(packet.get());
        return VX_NATIVE_BUFFER_TOO_SMALL;
      }
      std::copy_n(packet->data, size, out.data() + written);
      written += size;
      av_packet_unref(packet.get());
    }
    // EAGAIN means the encoder wants more input and EOF means it has been drained. Both end a
    // normal call; any other code is a failure.
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
      return VX_NATIVE_OUTPUT_FAILED;
    }
    length = static_cast<int>(written);
    return 0;
  }
};

struct NvencEncoder : EncoderSession {};
struct VaencEncoder : EncoderSession {};

namespace {

bool configure(EncoderSession& s, const AVCodec* encoder, const Request& q, AVPixelFormat format) {
  s.context.reset(avcodec_alloc_context3(encoder));
  if (!s.context) {
    return false;
  }
  AVCodecContext& c = *s.context;
  const PresetSettings p = preset_settings(q.preset);
  c.width = q.width;
  c.height = q.height;
  c.time_base = {1, 120};
  c.framerate = {120, 1};
  c.pix_fmt = format;
  c.bit_rate = q.bitrate;
  c.rc_max_rate = q.bitrate;
  // Example: at 8,000,000 bit/s the buffer holds 2,000,000 bits.
  c.rc_buffer_size = q.bitrate / 4;  // a quarter second keeps the delay low
  c.gop_size = p.gop;
  c.max_b_frames = 0;
  // The pictures are converted with the shared limited-range BT.601; the stream says so.
  c.color_range = AVCOL_RANGE_MPEG;
  c.colorspace = AVCOL_SPC_SMPTE170M;
  c.color_primaries = AVCOL_PRI_SMPTE170M;
  c.color_trc = AVCOL_TRC_SMPTE170M;
  // No global header: parameter sets then travel in band before every key frame.
  Dict options;
  const bool yuv444 = format == AV_PIX_FMT_YUV444P;
  // NVENC needs no preset-specific profile for AV1; the H.264 and HEVC profiles follow whether the
  // input is 4:4:4.
  if (s.api == Api::Nvenc) {
    options.set("preset", p.nvenc_preset);
    options.set("tune", p.nvenc_tune);
    options.set("rc", "cbr");
    options.set("zerolatency", "1");
    options.set("delay", "0");
    options.set("forced-idr", "1");
    if (s.codec == 2) {
      options.set("profile", yuv444 ? "rext" : "main");
    } else if (s.codec == 1) {
      options.set("profile", yuv444 ? "high444p" : "high");
    }
  } else {
    options.set("rc_mode", "CBR");
    options.set("async_depth", "1");
    options.set("idr_interval", "0");
    // VAAPI encodes from GPU surfaces, so the context shares the pool made by open_vaapi_frames,
    // taking its own reference.
    c.hw_frames_ctx = av_buffer_ref(s.frames.get());
    if (c.hw_frames_ctx == nullptr) {
      return false;
    }
  }
  if (const int r = avcodec_open2(&c, encoder, &options.d); r < 0) {
    debug_line(tag(s.api), std::string(encoder->name) + ": " + av_error_text(r));
    // The failed context is released so that try_codec can configure the next format or codec from
    // a clean state.
    s.context.reset();
    return false;
  }
  return true;
}

bool allocate_input(EncoderSession& s, AVPixelFormat format) {
  s.frame->format = format;
  s.frame->width = s.width;
  s.frame->height = s.height;
  if (av_frame_get_buffer(s.frame.get(), 0) < 0) {
    return false;
  }
  if (format == AV_PIX_FMT_YUV444P) {
    // The source and target have the same size, so point sampling converts colours without
    // interpolating.
    s.scaler.reset(sws_getContext(s.width, s.height, AV_PIX_FMT_BGR0, s.width, s.height,
                                  AV_PIX_FMT_YUV444P, SWS_POINT, nullptr, nullptr, nullptr));
    return s.scaler != nullptr;
  }
  return true;
}

bool open_vaapi_frames(EncoderSession& s) {
  s.device = open_vaapi_device();
  if (!s.device) {
    return false;
  }
  s.frames.reset(av_hwframe_ctx_alloc(s.device.get()));
  if (!s.frames) {
    return false;
  }
  // For a hardware frames context, the buffer's data is the AVHWFramesContext itself; its fields
  // must be set before av_hwframe_ctx_init.
  auto* frames = reinterpret_cast<AVHWFramesContext*>(s.frames->data);
  frames->format = AV_PIX_FMT_VAAPI;
  frames->sw_format = AV_PIX_FMT_NV12;
  frames->width = s.width;
  frames->height = s.height;
  frames->initial_pool_size = 4;
  return av_hwframe_ctx_init(s.frames.get()) >= 0;
}

// Tries one codec: 4:4:4 first where allowed (NVENC only), then 4:2:0.
bool try_codec(EncoderSession& s, const Request& q, int codec) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name(s.api, codec));
  if (encoder == nullptr) {
    return false;
  }
  // This is set before configure, which reads it to pick the NVENC profile.
  s.codec = codec;
  std::vector<AVPixelFormat> formats;
  if (s.api == Api::Nvenc) {
    if (q.allow444 && codec != 3) {
      formats.push_back(AV_PIX_FMT_YUV444P);
    }
    formats.push_back(AV_PIX_FMT_BGR0);  // the captured layout; the GPU converts it
  } else {
    formats.push_back(AV_PIX_FMT_VAAPI);
  }
  for (AVPixelFormat format : formats) {
    // A format that fails to open falls through to the next one. A failure to allocate the input
    // frame instead ends the attempt for the whole codec.
    if (!configure(s, encoder, q, format)) {
      continue;
    }
    const AVPixelFormat input = format == AV_PIX_FMT_VAAPI ? AV_PIX_FMT_NV12 : format;
    if (!allocate_input(s, input)) {
      s.context.reset();
      return false;
    }
    s.chroma = format == AV_PIX_FMT_YUV444P ? 3 : 1;
    // The label is "NVENC " or "VAAPI ", then codec_label(codec), then " 4:4:4" for 4:4:4 streams.
    // nvenc_label and vaenc_label return it.
    s.label = std::string(s.api == Api::Nvenc ? "NVENC " : "VAAPI ") + codec_label(codec) +
              (s.chroma == 3 ? " 4:4:4" : "");
    return true;
  }
  return false;
}

template <typename Session>
Session* open(Api api, const Request& q, int* codec, int* chroma) {
  init_once();
  // Even sizes keep the NV12 chroma rows and the 4:2:0 planes whole. A null codec or chroma
  // pointer is refused before any device work.
  if (q.width < 16 || q.height < 16 || q.width % 2 != 0 || q.height % 2 != 0 || q.bitrate <= 0 ||
      codec == nullptr || chroma == nullptr) {
    return nullptr;
  }
  auto session = std::make_unique<Session>();
  session->api = api;
  session->width = q.width;
  session->height = q.height;
  // These are allocated by the member initializers and are null when allocation fails.
  if (!session->frame || !session->surface || !session->packet) {
    return nullptr;
  }
  // The VAAPI device and surface pool are opened once, before the codec loop, and shared by every
  // codec it tries.
  if (api == Api::Vaapi && !open_vaapi_frames(*session)) {
    debug_line(tag(api), "no usable render node");
    return nullptr;
  }
  // Example: a ceiling of 0 or 5 becomes 3 and tries AV1, HEVC, then H.264. A ceiling of 2 starts
  // at HEVC.
  const int ceiling = q.ceiling <= 0 || q.ceiling > 3 ? 3 : q.ceiling;
  for (int c = ceiling; c >= 1; --c) {
    if (try_codec(*session, q, c)) {
      *codec = session->codec;
      *chroma = session->chroma;
      return session.release();
    }
  }
  debug_line(tag(api), "no hardware encoder opened");
  return nullptr;
}

int encode(EncoderSession* s, const uint8_t* bgra, int stride, int key, uint8_t* out, int capacity,
           int* out_length) {
  // The stride must hold at least one full BGRA row. The caller alone guarantees that height *
  // stride bytes are readable.
  if (s == nullptr || bgra == nullptr || out == nullptr || out_length == nullptr || capacity < 0 ||
      stride < s->width * 4) {
    return VX_NATIVE_BAD_ARGUMENT;
  }
  *out_length = 0;
  // out_length was zeroed first, so every failure leaves it at 0. Only a successful encode writes
  // the real size.
  return s->encode(bgra, stride, key != 0, {out, static_cast<std::size_t>(capacity)}, *out_length);
}

}  // namespace

extern "C" {

NvencEncoder* nvenc_open(int width, int height, int bitrate, int preset, int allow444, int ceiling,
                         int* codec, int* chroma) try {
  // A bad_alloc from the session or its strings comes out as a null handle, the same as an
  // unavailable back-end.
  return open<NvencEncoder>(Api::Nvenc, {width, height, bitrate, preset, allow444 != 0, ceiling},
                            codec, chroma);
} catch (const std::bad_alloc&) {
  return nullptr;
}

int nvenc_encode(NvencEncoder* encoder, const uint8_t* bgra, int stride, int force_keyframe,
                 uint8_t* out, int capacity, int* out_length) try {
  return encode(encoder, bgra, stride, force_keyframe, out, capacity, out_length);
} catch (const std::bad_alloc&) {
  return VX_NATIVE_OUT_OF_MEMORY;
}

const char* nvenc_label(const NvencEncoder* encoder) {
  // The pointer stays valid until close, because the string belongs to the session.
  return encoder == nullptr ? "" : encoder->label.c_str();
}

void nvenc_close(NvencEncoder* encoder) { delete encoder; }

int nvenc_set_bitrate(NvencEncoder* encoder, int bitrate) {
  if (encoder == nullptr || !encoder->context || bitrate <= 0) {
    return VX_NATIVE_BAD_ARGUMENT;
  }
  // The NVENC wrapper compares these with its configuration before every frame and
  // reconfigures the session in place (no IDR) when the driver supports it.
  AVCodecContext& c = *encoder->context;
  // These are the same three rate fields configure sets, so a quarter-second buffer is kept at the
  // new rate.
  c.bit_rate = bitrate;
  c.rc_max_rate = bitrate;
  c.rc_buffer_size = bitrate / 4;
  return 0;
}

VaencEncoder* vaenc_open(int width, int height, int bitrate, int preset, int allow444, int ceiling,
                         int* codec, int* chroma) try {
  return open<VaencEncoder>(Api::Vaapi, {width, height, bitrate, preset, allow444 != 0, ceiling},
                            codec, chroma);
} catch (const std::bad_alloc&) {
  return nullptr;
}

int vaenc_encode(VaencEncoder* encoder, const uint8_t* bgra, int stride, int force_keyframe,
                 uint8_t* out, int capacity, int* out_length) try {
  return encode(encoder, bgra, stride, force_keyframe, out, capacity, out_length);
} catch (const std::bad_alloc&) {
  return VX_NATIVE_OUT_OF_MEMORY;
}

const char* vaenc_label(const VaencEncoder* encoder) {
  return encoder == nullptr ? "" : encoder->label.c_str();
}

void vaenc_close(VaencEncoder* encoder) { delete encoder; }

// A non-null handle always gets VX_NATIVE_CODEC_FAILED, so a caller keeps the old rate or reopens
// the encoder.
int vaenc_set_bitrate(VaencEncoder* encoder, int) {
  // The VAAPI wrapper sends its rate-control parameters with key frames only.
  return encoder == nullptr ? VX_NATIVE_BAD_ARGUMENT : VX_NATIVE_CODEC_FAILED;
}

}  // extern "C"
