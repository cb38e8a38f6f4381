// velantrix-bench codec: the software video path (BGRA -> I420 -> H.264 -> I420 ->
// RGBA) on desktop-like content, paced like the host at up to 60 frames per second
// with its forced key frames, plus the Opus packet costs. `--encoder x264` puts the
// candidate x264 configuration in OpenH264's place (decoded by OpenH264 all the same)
// so the two compare side by side.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "picture_quality.hpp"
#include "synthetic_desktop.hpp"
#include "vx/codec/audio.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/codec/video_encoder.hpp"
#include "vx/codec/yuv.hpp"
#if defined(VX_BENCH_HAVE_FFMPEG)
#include "x264_encoder.hpp"
#endif

namespace vx::bench {
namespace {

using codec::testing::Content;

// Shared by the usage message printed on a parse failure and the VX_BENCH registration at the end,
// so both show the same flags.
constexpr const char* kUsage =
    "codec [--size WxH] [--preset Q] [--content static|typing|window|scroll|noise] "
    "[--frames N] [--encoder openh264|x264] [--dump FILE.h264]";

// Each repeatable flag appends to its list; lists left empty after parsing get defaults in parse,
// and the benchmark runs every combination of them.
struct Options {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::vector<std::uint8_t> presets;
  std::vector<Content> contents;
  int frames = 240;  // four seconds: at least one forced key frame at every preset
  std::vector<std::string> encoders;
  std::string dump;
};

// Every flag takes exactly one value, so arguments are consumed in pairs; a flag with no value, an
// unknown flag or a bad value returns nullopt, which bench_codec turns into the usage text and
// exit status 2. Repeating --frames or --dump keeps the last value.
std::optional<Options> parse(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Checked before the value is consumed, so a trailing flag fails instead of reading past the
    // end.
    if (i + 1 >= args.size()) {
      return std::nullopt;
    }
    const std::string_view value = args[++i];
    if (flag == "--size") {
      const auto size = parse_size(value);
      if (!size) {
        return std::nullopt;
      }
      o.sizes.push_back(*size);
    } else if (flag == "--preset") {
      unsigned p = 0;
      // Only presets 0, 1 and 2 are accepted.
      if (!parse_number(value, p) || p > 2) {
        return std::nullopt;
      }
      o.presets.push_back(static_cast<std::uint8_t>(p));
    } else if (flag == "--content") {
      auto c = codec::testing::parse_content(value);
      if (!c) {
        return std::nullopt;
      }
      o.contents.push_back(*c);
    } else if (flag == "--frames") {
      if (!parse_number(value, o.frames) || o.frames < 1) {
        return std::nullopt;
      }
    } else if (flag == "--encoder") {
      if (value != "openh264" && value != "x264") {
        return std::nullopt;
      }
      o.encoders.emplace_back(value);
    } else if (flag == "--dump") {
      o.dump = value;
    } else {
      return std::nullopt;
    }
  }
  // Defaults are applied only after all flags are read, so any given --size replaces the whole
  // default list instead of adding to it.
  if (o.sizes.empty()) {
    o.sizes = {{1920, 1080}, {1280, 720}};
  }
  if (o.encoders.empty()) {
    o.encoders = {"openh264"};
  }
  if (o.presets.empty()) {
    o.presets = {0, 1, 2};
  }
  if (o.contents.empty()) {
    o.contents = {Content::Static, Content::Typing, Content::Window, Content::Scroll,
                  Content::Noise};
  }
  return o;
}

// Running sum, maximum and count. Max starts at 0, which holds because every value added is a
// time, a byte count or a dB figure of at least zero. An empty Stat reports a mean of 0, so a row
// with no samples prints zeros.
struct Stat {
  double sum = 0, max = 0;
  int n = 0;
  void add(double v) {
    sum += v;
    max = std::max(max, v);
    ++n;
  }
  double mean() const { return n == 0 ? 0 : sum / n; }
};

struct Figures {
  Stat to_i420, encode, bytes, decode, to_rgba;  // P-frames
  Stat key_encode, key_bytes;                    // forced key frames after the first
  Stat psnr, key_psnr;  // dB against the source's colour round trip; every 8th P-frame
  double first_ms = 0;  // the first frame also initialises the library encoder
  int skipped = 0;
  std::uint64_t total_bytes = 0;
  double seconds = 0;
};

using EncodeFn = std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>,
                                                                 std::size_t, bool)>;

// Hides both encoders behind one callable taking BGRA, stride and a key-frame request. It returns
// nullptr when x264 is asked for in a build without FFmpeg or when creation fails; run reports
// that as not being able to create the encoder.
EncodeFn make_encoder(const std::string& name, std::uint32_t w, std::uint32_t h,
                      std::uint32_t bitrate, std::uint8_t preset) {
  if (name == "x264") {
#if !defined(VX_BENCH_HAVE_FFMPEG)
    return nullptr;
#else
    std::shared_ptr<X264Encoder> x264 = X264Encoder::create(w, h, bitrate);
    if (!x264) {
      return nullptr;
    }
    return
        [x264](auto bgra, std::size_t stride, bool key) { return x264->encode(bgra, stride, key); };
#endif
  }
  auto encoder = codec::VideoEncoder::create(w, h, bitrate, preset);
  if (!encoder) {
    return nullptr;
  }
  // The move-only encoder is held through a shared_ptr because std::function needs a copyable
  // callable.
  auto shared = std::make_shared<codec::VideoEncoder>(std::move(*encoder));
  return [shared](auto bgra, std::size_t stride, bool key) {
    return shared->encode(bgra, stride, key);
  };
}

// One content at one size and preset. `dump` (may be null) receives every access unit.
std::optional<Figures> run(const std::string& encoder_name, std::uint32_t w, std::uint32_t h,
                           std::uint8_t preset, Content content, int frames, std::FILE* dump) {
  codec::testing::SyntheticDesktop desk(w, h, content);
  // The rate helper gives kbps and the encoders take bits per second, so a value of 8000 becomes
  // 8,000,000.
  const std::uint32_t bitrate = codec::target_bitrate_kbps(preset, w, h) * 1000;
  auto encode = make_encoder(encoder_name, w, h, bitrate, preset);
  auto decoder = codec::VideoDecoder::create();
  // The decoder writes into these four pictures in turn: frame i uses pictures[i % 4], so frame 5
  // fills pictures[1].
  codec::DecodedFrame pictures[4];
  if (!encode || !decoder) {
    fmt::print(stderr, "codec: cannot create the encoder or decoder\n");
    return std::nullopt;
  }
  std::vector<std::uint8_t> frame(desk.frame_bytes());
  std::vector<std::uint8_t> i420(codec::i420_size(w, h));
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  const std::size_t luma = std::size_t{w} * h;
  // The single i420 buffer is split into Y (w*h bytes), then U (w*h/4) and then V (everything
  // after). At 1920x1080, U starts at byte 2,073,600 and V at 2,592,000.
  const codec::I420View view{std::span(i420).first(luma),
                             std::span(i420).subspan(luma, luma / 4),
                             std::span(i420).subspan(luma + luma / 4),
                             w,
                             w / 2,
                             w,
                             h};
  Figures f;
  const auto start = Clock::now();
  auto last_key = start;
  for (int i = 0; i < frames; ++i) {
    // Frames are due every 16,667 us, about 60 per second: frame 60 is due at 1.00002 s. If a
    // frame's work overruns, sleep_until returns at once and the loop catches up without dropping
    // frames.
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(16667));
    desk.render(static_cast<std::uint64_t>(i), frame);
    // The standalone conversions are timed on their own; encode and decode include
    // theirs again, as in the real path.
    auto t = Clock::now();
    (void)codec::bgra_to_i420_into(frame, w, h, desk.stride(), i420);
    const double to_i420 = ms_since(t);
    t = Clock::now();
    (void)codec::i420_to_rgba(view, rgba);
    const double to_rgba = ms_since(t);

    // Key frames are chosen by wall-clock time since the last one, as in the paced host, not by
    // frame count. The first frame is always a key frame.
    const bool key = i == 0 || Clock::now() - last_key >= codec::keyframe_interval(preset);
    if (key) {
      last_key = Clock::now();
    }
    t = Clock::now();
    auto au = encode(frame, desk.stride(), key);
    const double encode_ms = ms_since(t);
    if (!au) {
      fmt::print(stderr, "encode failed: {}\n", au.error().message);
      return std::nullopt;
    }
    // An empty access unit counts as skipped. It is not decoded, adds no bytes and enters no
    // statistics, not even first_ms when it is frame 0.
    if (au->empty()) {
      ++f.skipped;
      continue;
    }
    f.total_bytes += au->size();
    if (dump != nullptr) {
      std::fwrite(au->data(), 1, au->size(), dump);
    }
    // Into a few reused pictures, as the viewer's decoding thread does: each is
    // converted to RGBA only where it changed since it was last filled.
    codec::DecodedFrame& into = pictures[static_cast<std::size_t>(i) % std::size(pictures)];
    t = Clock::now();
    auto decoded = decoder->decode_into(codec::kCodecH264, w, h, *au, into);
    const double decode_ms = ms_since(t);
    if (!decoded) {
      fmt::print(stderr, "decode failed: {}\n", decoded.error().message);
      return std::nullopt;
    }
    // When the decoder produces no picture for this unit, picture stays null and no PSNR is taken.
    const codec::DecodedFrame* picture = *decoded ? &into : nullptr;
    // The ideal picture reuses the standalone conversions' buffers (no longer timed).
    const bool measure = key || i % 8 == 0;
    double db = 0;
    if (measure && picture != nullptr) {
      (void)codec::bgra_to_i420_into(frame, w, h, desk.stride(), i420);
      (void)codec::i420_to_rgba(view, rgba);
      db = codec::testing::psnr(picture->rgba, rgba);
    }
    // Frame 0's encode time includes library set-up, so it is kept apart and enters no mean, not
    // even the key-frame ones.
    if (i == 0) {
      f.first_ms = encode_ms;
      continue;
    }
    // Later key frames feed only the key statistics, so the P-frame means and bytes exclude them.
    if (key) {
      f.key_encode.add(encode_ms);
      f.key_bytes.add(static_cast<double>(au->size()));
      f.key_psnr.add(db);
      continue;
    }
    if (measure && picture != nullptr) {
      f.psnr.add(db);
    }
    f.to_i420.add(to_i420);
    f.encode.add(encode_ms);
    f.bytes.add(static_cast<double>(au->size()));
    f.decode.add(decode_ms);
    f.to_rgba.add(to_rgba);
  }
  // Clamped to 1 ms so that print_row's bitrate division never divides by zero.
  f.seconds = std::max(std::chrono::duration<double>(Clock::now() - start).count(), 1e-3);
  return f;
}

void print_row(const std::string& encoder, std::uint32_t w, std::uint32_t h, std::uint8_t preset,
               Content content, const Figures& f, int frames) {
  // Both figures are in Mbit/s: the target is kbps/1000, and the achieved rate is bits over
  // elapsed seconds. For example, 2,000,000 bytes in 4 s is 16,000,000 bits, which gives 4.0
  // Mbit/s.
  const double target = codec::target_bitrate_kbps(preset, w, h) / 1000.0;
  const double achieved = f.total_bytes * 8.0 / f.seconds / 1e6;
  // Path is the mean encode plus the mean decode. The worst column adds the two separate maxima,
  // which may come from different frames.
  const double path = f.encode.mean() + f.decode.mean();
  fmt::print(
      "{:<8} {:>4}x{:<4} {} {:<6} | {:5.2f} {:6.2f} {:8.0f} {:5.2f} {:5.2f} {:5.1f} | {:6.2f} "
      "{:6.2f} | {:6.1f} {:6.1f} {:7.0f} {:5.1f} | {:3}/{:<3} | {:6.2f} / {:6.2f}\n",
      encoder, w, h, preset, codec::testing::content_name(content), f.to_i420.mean(),
      f.encode.mean(), f.bytes.mean(), f.decode.mean(), f.to_rgba.mean(), f.psnr.mean(), path,
      f.encode.max + f.decode.max, f.first_ms, f.key_encode.mean(), f.key_bytes.mean(),
      f.key_psnr.mean(), f.skipped, frames, achieved, target);
}

// Encodes and decodes 2000 synthetic stereo packets and prints the average encode and decode times
// and packet size.
void bench_opus() {
  auto enc = codec::AudioEncoder::create(codec::kAudioRate, codec::kAudioChannels);
  auto dec = codec::AudioDecoder::create(codec::kAudioRate, codec::kAudioChannels);
  if (!enc || !dec) {
    fmt::print(stderr, "opus: cannot create the codec\n");
    return;
  }
  constexpr int kPackets = 2000;
  std::vector<std::int16_t> pcm(codec::kAudioFrameSamples);
  std::uint32_t noise = 1;
  double enc_us = 0, dec_us = 0, bytes = 0;
  for (int p = 0; p < kPackets; ++p) {
    for (std::size_t i = 0; i < pcm.size(); i += 2) {  // two tones plus a little hiss
      // Interleaved samples: i/2 is the per-channel sample index, and each packet advances time by
      // 480 samples at 48000 Hz.
      const double t = (p * 480.0 + i / 2) / 48000.0;
      // A 32-bit linear congruential step that wraps modulo 2^32. Its top 12 bits (noise >> 20)
      // give 0..4095, and subtracting 2048 centres the hiss on zero.
      noise = noise * 1664525u + 1013904223u;
      const double hiss = static_cast<double>(noise >> 20) - 2048.0;
      pcm[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 440 * t) + hiss);
      pcm[i + 1] =
          static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 660 * t) + hiss);
    }
    auto t = Clock::now();
    auto packet = enc->encode(pcm);
    enc_us += ms_since(t) * 1000;
    if (!packet) {
      fmt::print(stderr, "{}\n", packet.error().message);
      return;
    }
    bytes += static_cast<double>(packet->size());
    t = Clock::now();
    // The decode result is not checked; only its time is counted.
    auto out = dec->decode(*packet);
    dec_us += ms_since(t) * 1000;
  }
  fmt::print("opus 10 ms stereo: encode {:.1f} us, decode {:.1f} us, {:.0f} bytes per packet\n",
             enc_us / kPackets, dec_us / kPackets, bytes / kPackets);
}

int bench_codec(std::span<const std::string_view> args) {
  const auto options = parse(args);
  if (!options) {
    fmt::print(stderr, "usage: velantrix-bench {}\n", kUsage);
    return 2;
  }
  const Options& o = *options;
  // The fclose deleter closes the dump file on every return path. It stays null without --dump, so
  // each run receives nullptr.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> dump(nullptr, std::fclose);
  if (!o.dump.empty()) {
    // Every run writes into the one dump file, so --dump is allowed only when exactly one size,
    // preset, content and encoder make up a single run.
    if (o.sizes.size() * o.presets.size() * o.contents.size() * o.encoders.size() != 1) {
      fmt::print(stderr,
                 "--dump needs one --size, one --preset, one --content and one --encoder\n");
      return 2;
    }
    dump.reset(std::fopen(o.dump.c_str(), "wb"));
    if (!dump) {
      fmt::print(stderr, "cannot write {}\n", o.dump);
      return 1;
    }
  }
  fmt::print(
      "per P-frame means in ms (bytes per frame); path = encode + decode, each with its "
      "conversion\n(decode converts only the tiles that changed, ->RGBA is a whole picture)\n"
      "encoder  size      Q content|  ->I420 encode    bytes decode ->RGBA    dB |   path  worst "
      "| first key ms  bytes    dB | skipped | Mbit/s vs target\n");
  // Encoder is the innermost loop, so the encoders' rows for the same case print next to each
  // other. The first failed run ends the command with status 1, before any remaining rows and
  // before the Opus figures.
  for (auto [w, h] : o.sizes) {
    for (std::uint8_t preset : o.presets) {
      for (Content content : o.contents) {
        for (const std::string& encoder : o.encoders) {
          auto f = run(encoder, w, h, preset, content, o.frames, dump.get());
          if (!f) {
            return 1;
          }
          print_row(encoder, w, h, preset, content, *f, o.frames);
        }
      }
    }
  }
  // Runs once, after all the video rows.
  bench_opus();
  return 0;
}

// Registers this command as "codec", with kUsage as its help text.
VX_BENCH("codec", kUsage, bench_codec);

}  // namespace
}  // namespace vx::bench
