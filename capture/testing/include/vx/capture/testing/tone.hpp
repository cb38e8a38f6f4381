#pragma once
// Test tones and what a test asks of recorded sound: its strength at one
// frequency (Goertzel) against its neighbours, and its level. Header-only.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace vx::capture::testing {

// frames of a sine of the given peak on every channel, phase continuing from
// first_frame so consecutive calls join without a click.
inline std::vector<std::int16_t> sine(double frequency, double peak, std::size_t frames,
                                      std::uint16_t channels, std::uint32_t rate,
                                      std::size_t first_frame = 0) {
  std::vector<std::int16_t> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first_frame + i) / rate;
    const auto value = static_cast<std::int16_t>(
        std::lround(peak * std::sin(2 * std::numbers::pi * frequency * t)));
    for (std::uint16_t c = 0; c < channels; ++c) {
      out.push_back(value);
    }
  }
  return out;
}

// One channel out of interleaved samples.
inline std::vector<double> channel(std::span<const std::int16_t> samples, std::uint16_t channels,
                                   std::uint16_t which) {
  std::vector<double> out;
  for (std::size_t i = which; i < samples.size(); i += channels) {
    out.push_back(samples[i]);
  }
  return out;
}

// Amplitude of the given frequency in the signal (a full-scale sine of peak P
// gives about P).
inline double tone_amplitude(std::span<const double> signal, double frequency, std::uint32_t rate) {
  if (signal.empty()) {
    return 0;
  }
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  for (const double x : signal) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(signal.size());
}

inline double rms(std::span<const double> signal) {
  double sum = 0;
  for (const double x : signal) {
    sum += x * x;
  }
  return signal.empty() ? 0 : std::sqrt(sum / static_cast<double>(signal.size()));
}

// Index of the first sample louder than threshold, if any.
inline std::optional<std::size_t> first_loud(std::span<const double> signal, double threshold) {
  for (std::size_t i = 0; i < signal.size(); ++i) {
    if (std::abs(signal[i]) > threshold) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace vx::capture::testing
