#pragma once
// Turning a hardware encoder's output into the Annex-B access units the viewer expects:
// the decoder configuration records (avcC, hvcC) that carry the parameter sets, the
// length-prefixed NAL units some transforms emit, and the parameter sets put in front of
// the first frame. Pure functions on byte spans; any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx::native {

// Parameter sets in Annex-B form (empty: none known) and the length-field size of the
// stream's NAL units (4 unless the configuration record says otherwise).
struct SequenceHeader {
  std::vector<std::uint8_t> annexb;
  int nal_length_size = 4;
};

// The stream's configuration blob (MF_MT_MPEG_SEQUENCE_HEADER) for codec 1 (H.264),
// 2 (HEVC) or 3 (AV1). A blob of 0 or more than 8192 bytes, a truncated record or one
// whose sets come to more than 4096 bytes gives no header; an AV1 blob is the header
// itself, cut to 4096 bytes; a blob already in Annex-B form is used unchanged.
SequenceHeader sequence_header(int codec, std::span<const std::uint8_t> blob);

// True when `data` opens with 00 00 01 or 00 00 00 01.
bool starts_with_start_code(std::span<const std::uint8_t> data);

// H.264/HEVC output with 4-byte start codes: Annex-B data is kept, length-prefixed NAL
// units (big-endian lengths of `nal_length_size` bytes, 4 when outside 1-4) are
// rewritten. Data that does not parse, or whose rewrite would grow by more than 16
// bytes, is kept as it came.
std::vector<std::uint8_t> to_annexb(std::span<const std::uint8_t> data, int nal_length_size);

// Where one encoder output ends up: the caller's buffer, with the parameter sets in front
// of the first output written (unless the codec is AV1, there are none, or the output
// already opens with them). Returns 0 with `length` set, or VX_NATIVE_BUFFER_TOO_SMALL
// (nothing written; the sets then go in front of the next output). `header_sent`
// is the caller's record of whether the sets went out.
int place_output(int codec, std::span<const std::uint8_t> unit, const SequenceHeader& header,
                 bool& header_sent, std::span<std::uint8_t> out, int& length);

}  // namespace vx::native
