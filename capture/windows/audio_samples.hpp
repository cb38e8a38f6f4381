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

}  // namespace vx::capture::win
