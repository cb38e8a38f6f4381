/*
 * Decides key frames from the bitstream alone. For H.264 and HEVC it checks the NAL unit types
 * found after start codes. For AV1 it walks the OBU headers looking for a sequence header. Codec 0
 * is read as H.264, and unknown codecs give false.
 */
#include "vx/codec/key_frame.hpp"

#include "vx/codec/video_encoder.hpp"

namespace vx::codec {
namespace {

constexpr std::uint8_t kH264Idr = 5;
constexpr std::uint8_t kHevcIrapFirst = 16;
constexpr std::uint8_t kHevcIrapLast = 23;
constexpr std::uint8_t kAv1SequenceHeader = 1;

// Calls on(first byte of each NAL unit) after every 00 00 01 start code.
template <typename F>
bool any_nal(std::span<const std::uint8_t> data, F on) {
  // i + 3 < size keeps the header byte after a start code in range, so a start code ending the
  // buffer is ignored.
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (on(data[i + 3])) {
        return true;
      }
      // Skips past the start code. A 4-byte start code 00 00 00 01 is matched at its second zero.
      i += 2;
    }
  }
  return false;
}

// Walks the OBUs while their sizes are present and in range.
bool av1_has_sequence_header(std::span<const std::uint8_t> data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::uint8_t header = data[at];
    // The OBU type sits in bits 6 to 3 of the header byte.
    const std::uint8_t type = (header >> 3) & 0x0F;
    if (type == kAv1SequenceHeader) {
      return true;
    }
    const bool extension = (header & 0x04) != 0;
    const bool has_size = (header & 0x02) != 0;
    // Without a size field the next OBU cannot be located, so the walk stops.
    if (!has_size) {
      return false;
    }
    at += 1 + (extension ? 1 : 0);
    std::uint64_t size = 0;
    // LEB128 gives 7 bits per byte, for at most 8 bytes. For example, 0x85 0x01 gives 5 + 128 =
    // 133.
    for (int shift = 0; shift < 56; shift += 7) {
      if (at >= data.size()) {
        return false;
      }
      const std::uint8_t b = data[at++];
      size |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) {
        break;
      }
    }
    // Compared against the bytes left, so the check cannot overflow.
    if (size > data.size() - at) {
      return false;
    }
    at += static_cast<std::size_t>(size);
  }
  return false;
}

}  // namespace

bool is_key_frame(std::uint8_t codec, std::span<const std::uint8_t> data) {
  switch (codec) {
    case 0:
    case kCodecH264:
      // nal_unit_type is the low five bits, so header 0x65 gives 5.
      return any_nal(data, [](std::uint8_t b) { return (b & 0x1F) == kH264Idr; });
    case kCodecHevc:
      return any_nal(data, [](std::uint8_t b) {
        // HEVC's type is bits 6 to 1, so 0x26 gives 19, inside the IRAP range 16 to 23.
        const std::uint8_t type = (b >> 1) & 0x3F;
        return type >= kHevcIrapFirst && type <= kHevcIrapLast;
      });
    case kCodecAv1:
      return av1_has_sequence_header(data);
    default:
      return false;
  }
}

}  // namespace vx::codec
