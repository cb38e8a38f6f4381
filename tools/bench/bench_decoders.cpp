// velantrix-bench decoders: time per picture of the native codec library's HEVC and AV1
// decoders through VideoDecoder, on streams of desktop-like content made beforehand
// with FFmpeg's software encoders (x265 ultrafast, SVT-AV1 preset 12) at the preset-1
// bitrate. Key frames and the rest are reported apart.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "stream_maker.hpp"
#include "synthetic_desktop.hpp"
#include "vx/codec/hardware.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/codec/video_encoder.hpp"

namespace vx::bench {
namespace {

using codec::testing::Content;

constexpr const char* kUsage =
    "decoders [--size WxH] [--content static|typing|window|scroll|noise] [--frames N]";

// Settings for one run, defaulting to 1920x1080 and 60 frames; an empty `contents` list is filled
// in by `parse`.
struct Options {
  std::uint32_t width = 1920, height = 1080;
  std::vector<Content> contents;
  int frames = 60;
};

// Reads the arguments strictly as flag and value pairs. An odd count, an unknown flag or a bad
// value gives nullopt, which makes the caller print the usage. Each --content adds a kind, while a
// repeated --size or --frames keeps only the last value.
std::optional<Options> parse(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      return std::nullopt;
    }
    const std::string_view flag = args[i], value = args[i + 1];
    if (flag == "--size") {
      const auto size = parse_size(value);
      if (!size) {
        return std::nullopt;
      }
      std::tie(o.width, o.height) = *size;
    } else if (flag == "--content") {
      auto c = codec::testing::parse_content(value);
      if (!c) {
        return std::nullopt;
      }
      o.contents.push_back(*c);
    } else if (flag == "--frames") {
      // A count below 1 is rejected, so every stream has at least a key unit to time.
      if (!parse_number(value, o.frames) || o.frames < 1) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  // With no --content given, four kinds are run; static content runs only when asked for by name.
  if (o.contents.empty()) {
    o.contents = {Content::Typing, Content::Window, Content::Scroll, Content::Noise};
  }
  return o;
}

int bench_decoders(std::span<const std::string_view> args) {
  const auto options = parse(args);
  if (!options) {
    fmt::print(stderr, "usage: velantrix-bench {}\n", kUsage);
    return 2;
  }
  const Options& o = *options;
  if (!codec::NativeCodecLibrary::installed()) {
    fmt::print(stderr, "decoders: libvx_native.so not found beside velantrix-bench\n");
    return 1;
  }
  // The preset-1 target in kbit/s for this size, turned into bit/s for the stream maker. The
  // header line shows it in Mbit/s.
  const std::uint32_t bitrate = codec::target_bitrate_kbps(1, o.width, o.height) * 1000;
  fmt::print("ms per picture at {}x{}, {} frames, {:.1f} Mbit/s streams\n", o.width, o.height,
             o.frames, bitrate / 1e6);
  fmt::print("codec encoder    content | key ms  key bytes | mean ms  worst ms  bytes\n");
  // Codec ids 2 and 3 are passed both to the stream maker and to `decode`; the row label maps 2 to
  // HEVC and anything else to AV1.
  for (int id : {2, 3}) {
    for (Content content : o.contents) {
      // Each row gets a new stream and a new decoder, so no decoder state carries over between
      // rows.
      auto stream = native::testing::make_stream(id, o.width, o.height, content, o.frames, bitrate);
      auto decoder = codec::VideoDecoder::create();
      if (!stream || !decoder) {
        fmt::print(stderr, "decoders: cannot make the codec {} stream\n", id);
        return 1;
      }
      double key_ms = 0, sum = 0, worst = 0, bytes = 0;
      int pictures = 0;
      for (std::size_t i = 0; i < stream->units.size(); ++i) {
        // Only the `decode` call is inside the timed span.
        const auto t = Clock::now();
        auto picture =
            decoder->decode(static_cast<std::uint8_t>(id), o.width, o.height, stream->units[i]);
        const double ms = ms_since(t);
        // A failed decode and an empty picture both stop the whole run with status 1.
        if (!picture || !*picture) {
          fmt::print(stderr, "decoders: unit {} gave no picture\n", i);
          return 1;
        }
        // Unit 0 is reported as the key frame and left out of the mean, the worst time and the
        // byte average.
        if (i == 0) {
          key_ms = ms;
          continue;
        }
        sum += ms;
        worst = std::max(worst, ms);
        bytes += static_cast<double>(stream->units[i].size());
        ++pictures;
      }
      // The divisor is at least 1, so a stream of one unit prints zeros instead of dividing by
      // zero.
      const double n = std::max(pictures, 1);
      fmt::print("{:<5} {:<10} {:<7} | {:6.2f} {:10} | {:7.2f} {:9.2f} {:6.0f}\n",
                 id == 2 ? "HEVC" : "AV1", stream->encoder, codec::testing::content_name(content),
                 key_ms, stream->units[0].size(), sum / n, worst, bytes / n);
    }
  }
  return 0;
}

VX_BENCH("decoders", kUsage, bench_decoders);

}  // namespace
}  // namespace vx::bench
