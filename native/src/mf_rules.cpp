/*
 * Derives an encoder's label from a transform's friendly name and codec number, lists the input
 * formats with their picture sizes, maps codec and input to a profile number, and converts BGRA
 * rows to packed AYUV. No function keeps state, so each result depends only on its arguments.
 */
#include "mf_rules.hpp"

#include <algorithm>
#include <initializer_list>

#include "vx/codec/colour_matrix.hpp"

namespace vx::native {

namespace {

// Case-sensitive substring test: true as soon as any word occurs in the text, false for an empty
// word list.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// eAVEncH264VProfile_High, eAVEncH264VProfile_444, eAVEncH265VProfile_Main_420_8 and
// eAVEncH265VProfile_Main_444_8 of the platform's codec interface.
constexpr std::uint32_t kH264High = 100;
constexpr std::uint32_t kH264High444 = 244;
constexpr std::uint32_t kHevcMain = 1;
constexpr std::uint32_t kHevcMain444 = 6;

}  // namespace

const char* codec_label(int codec) {
  switch (codec) {
    case 3:
      return "AV1";
    case 2:
      return "HEVC";
    default:
      return "H.264";
  }
}

// The checks run in order and the first match wins, so a name containing both "Intel" and "AMD" is
// tagged QSV.
std::string_view vendor_tag(std::string_view name) {
  if (contains_any(name, {"NVIDIA", "NVENC", "Nvidia"})) {
    return "NVENC-MFT";
  }
  if (contains_any(name, {"Intel", "Quick Sync", "QSV", "Arc"})) {
    return "QSV";
  }
  if (contains_any(name, {"AMD", "Radeon", "Advanced Micro", "VCN", "AMF"})) {
    return "AMF";
  }
  if (contains_any(name, {"Qualcomm", "Adreno"})) {
    return "QCOM";
  }
  return "GPU";
}

// The label is capped at 95 characters; "QSV HEVC 4:4:4" is 14 and passes whole.
std::string encoder_label(std::string_view tag, int codec, int chroma) {
  std::string label(tag);
  label += ' ';
  label += codec_label(codec);
  if (chroma == 3) {
    label += " 4:4:4";
  }
  return label.substr(0, 95);
}

std::vector<InputFormat> input_formats(bool allow444) {
  std::vector<InputFormat> formats;
  // With allow444 the list is AYUV, RGB32, ARGB32, NV12; without it, the last three.
  if (allow444) {
    formats.push_back(InputFormat::Ayuv);
  }
  formats.insert(formats.end(), {InputFormat::Rgb32, InputFormat::Argb32, InputFormat::Nv12});
  return formats;
}

std::size_t input_size(InputFormat f, std::uint32_t width, std::uint32_t height) {
  // Widening before multiplying keeps large sizes from wrapping in 32 bits: 1920 x 1080 gives
  // 3,110,400 bytes for NV12 and 8,294,400 for every other format, AYUV included.
  const std::size_t pixels = std::size_t{width} * height;
  return f == InputFormat::Nv12 ? pixels * 3 / 2 : pixels * 4;
}

std::optional<std::uint32_t> output_profile(int codec, InputFormat input) {
  const bool full_chroma = input == InputFormat::Ayuv;
  // Only codecs 1 and 2 name a profile; 3 and any other number give none, although codec_label
  // calls an unknown codec H.264. Both RGB formats count as subsampled, like NV12.
  switch (codec) {
    case 1:
      return full_chroma ? kH264High444 : kH264High;
    case 2:
      return full_chroma ? kHevcMain444 : kHevcMain;
    default:
      return std::nullopt;
  }
}

void bgra_to_ayuv(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> out) {
  // With these coefficients Y stays within 16-235 and U, V within 16-240 for any
  // single pixel, so no clamping is needed; the branch-free body lets the compiler
  // vectorise the row.
  for (std::size_t i = 0; i < height; ++i) {
    // Input rows advance by `stride`, while output rows are packed at width * 4 bytes.
    const std::uint8_t* __restrict in = bgra.data() + i * stride;
    std::uint8_t* __restrict px = out.data() + i * std::size_t{width} * 4;
    for (std::size_t j = 0; j < width; ++j) {
      namespace m = codec::bt601;
      const int b = in[4 * j], g = in[4 * j + 1], r = in[4 * j + 2];
      px[4 * j] = static_cast<std::uint8_t>(
          ((m::kVr * r + m::kVg * g + m::kVb * b + m::kRound) >> m::kShift) + m::kChromaOffset);
      px[4 * j + 1] = static_cast<std::uint8_t>(
          ((m::kUb * b + m::kUg * g + m::kUr * r + m::kRound) >> m::kShift) + m::kChromaOffset);
      px[4 * j + 2] = static_cast<std::uint8_t>(
          ((m::kYb * b + m::kYg * g + m::kYr * r + m::kRound) >> m::kShift) + m::kLumaOffset);
      // The source's fourth byte is never read.
      px[4 * j + 3] = 255;
    }
  }
}

}  // namespace vx::native
