// Drives one VideoDecoder through a sequence of frames as a peer could send them.
// Each frame is a codec byte, the header's width and height and the payload length
// (u16 little-endian each), then the payload. A picture handed out must be exactly
// width x height RGBA.
//
// One decoder serves the whole run, as one serves a whole viewer session: a fresh
// library decoder per input costs about 50 ms under AddressSanitizer.
//
// HEVC (2) and AV1 (3) go to the native codec library's decoders when the library sits
// beside the fuzzer. Their output buffer follows the header's size, so for them the
// size is kept to 2048 x 2048 at most: larger ones only cost time (the decoder refuses
// what exceeds its limit before allocating, which the unit tests cover).
#include <cstdlib>
#include <span>

#include "vx/codec/video_decoder.hpp"

namespace {

std::uint32_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | std::uint32_t{b[at + 1]} << 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto decoder = vx::codec::VideoDecoder::create();
  if (!decoder) {
    std::abort();
  }
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 7) {
    const std::uint8_t codec = rest[0];
    std::uint32_t width = u16(rest, 1), height = u16(rest, 3);
    if (codec == 2 || codec == 3) {
      width %= 2049;
      height %= 2049;
    }
    const std::size_t length = std::min<std::size_t>(u16(rest, 5), rest.size() - 7);
    auto out = decoder->decode(codec, width, height, rest.subspan(7, length));
    if (out && *out && (*out)->rgba.size() != std::size_t{(*out)->width} * (*out)->height * 4) {
      std::abort();
    }
    rest = rest.subspan(7 + length);
  }
  return 0;
}
