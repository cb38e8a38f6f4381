#pragma once
// The choices the Media Foundation encoder makes that do not need Media Foundation:
// how a transform is labelled, which input formats are offered in which order, which
// profile each output type asks for, and the 4:4:4 input picture. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::native {

// "H.264", "HEVC" or "AV1" for codec 1-3 (anything else reads as H.264); every
// back-end's label names its codec this way.
const char* codec_label(int codec);

// "NVENC-MFT", "QSV", "AMF", "QCOM" or "GPU", from the transform's friendly name.
std::string_view vendor_tag(std::string_view friendly_name);

// "QSV HEVC", "GPU AV1 4:4:4": the tag, the codec (1-3) and the chroma (3 = 4:4:4).
std::string encoder_label(std::string_view tag, int codec, int chroma);

enum class InputFormat { Ayuv, Rgb32, Argb32, Nv12 };

// The input formats to offer, best first: 4:4:4 (AYUV) only when allowed.
std::vector<InputFormat> input_formats(bool allow444);

constexpr bool is_rgb(InputFormat f) { return f == InputFormat::Rgb32 || f == InputFormat::Argb32; }

// Bytes of one input picture of width x height in format `f`.
std::size_t input_size(InputFormat f, std::uint32_t width, std::uint32_t height);

// MF_MT_MPEG2_PROFILE for codec 1 (H.264 High, or 4:4:4 with AYUV input) and 2 (HEVC
// Main, or Main 4:4:4 8-bit); AV1 names none.
std::optional<std::uint32_t> output_profile(int codec, InputFormat input);

// BGRA (rows `stride` bytes apart) to packed AYUV as Media Foundation lays it out: bytes
// V, U, Y, A per pixel, alpha 255, with the same BT.601 limited-range equations as the
// NV12 path but chroma for every pixel. `out` holds width * height * 4 bytes.
void bgra_to_ayuv(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> out);

}  // namespace vx::native
