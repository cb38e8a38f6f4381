#pragma once
// Sample conversions between the device's float format and the codec's 16-bit
// samples, free of Windows headers so they are tested directly. Pure functions.
#include <algorithm>
#include <cstdint>

namespace vx::capture::win {

// f × 32767, clamped and truncated toward zero: full scale maps to ±32767, and an
// overdriven -1.5 still reaches -32768.
inline std::int16_t float_to_sample(float f) {
  const float scaled = std::clamp(f * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

inline float sample_to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }

// The two sample layouts the device buffers are read and written in.
enum class SampleLayout { Int16, Float32, Unsupported };

// The mix format's tag, its bits per sample and, for the extensible form, the tag
// its sub-format stands for (PCM 1, IEEE float 3, 0 for anything else). The
// extensible form says nothing about float by itself: a 16-bit PCM device written
// as floats would get twice the bytes its buffer holds.
inline SampleLayout sample_layout(std::uint16_t tag, std::uint16_t bits, std::uint16_t sub_tag) {
  constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
  const std::uint16_t kind = tag == kExtensible ? sub_tag : tag;
  if (kind == kFloat && bits == 32) {
    return SampleLayout::Float32;
  }
  if (kind == kPcm && bits == 16) {
    return SampleLayout::Int16;
  }
  return SampleLayout::Unsupported;
}

}  // namespace vx::capture::win
