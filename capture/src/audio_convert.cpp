/*
 * Converts interleaved 16-bit sound between channel counts and sample rates by linear
 * interpolation between neighbouring frames, and converts between 16-bit and float samples. Each
 * function returns a new vector and changes nothing else.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "vx/capture/audio.hpp"

namespace vx::capture {
namespace {

std::int16_t clamp_i16(double value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
}

}  // namespace

std::vector<std::int16_t> convert_audio(std::span<const std::int16_t> samples,
                                        std::uint16_t channels_in, std::uint32_t rate_in,
                                        std::uint16_t channels_out, std::uint32_t rate_out) {
  // Zero channels or rates count as one, so the divisions below never divide by zero.
  const std::size_t cin = std::max<std::size_t>(channels_in, 1);
  const std::size_t cout = std::max<std::size_t>(channels_out, 1);
  const std::uint64_t rin = std::max<std::uint32_t>(rate_in, 1);
  const std::uint64_t rout = std::max<std::uint32_t>(rate_out, 1);
  // Fewer samples than one input frame give nothing; a trailing partial frame is dropped by the
  // division below.
  if (samples.size() < cin) {
    return {};
  }
  const std::size_t fin = samples.size() / cin;
  if (cout == cin && rout == rin) {
    return {samples.begin(), samples.end()};
  }
  // The output frame count scales by the rate ratio and is at least one: 480 frames from 48000 to
  // 44100 give 44100 × 480 / 48000 = 441.
  const std::size_t fout = std::max<std::size_t>(static_cast<std::size_t>(rout * fin / rin), 1);

  std::vector<std::int16_t> out;
  out.reserve(fout * cout);
  for (std::size_t k = 0; k < fout; ++k) {
    // k * rin / rout rather than k * step keeps the positions exact for integer ratios.
    const double p = static_cast<double>(k) * static_cast<double>(rin) / static_cast<double>(rout);
    // i0 is the input frame at or before position p, kept inside the input; i1 is the next one, or
    // i0 again at the last frame.
    const std::size_t i0 =
        std::min(static_cast<std::size_t>(std::max(std::floor(p), 0.0)), fin - 1);
    const std::size_t i1 = std::min(i0 + 1, fin - 1);
    const double t = std::clamp(p - static_cast<double>(i0), 0.0, 1.0);
    for (std::size_t j = 0; j < cout; ++j) {
      // An output channel beyond the input's repeats the last input channel, and surplus input
      // channels are dropped: mono to stereo copies the one channel to both.
      const std::size_t source = std::min(j, cin - 1);
      const double a = samples[i0 * cin + source];
      const double b = samples[i1 * cin + source];
      // std::round goes half away from zero.
      out.push_back(clamp_i16(std::round(a + (b - a) * t)));
    }
  }
  return out;
}

std::vector<std::int16_t> samples_from_float(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (const float f : samples) {
    // NaN would make the cast undefined; a broken device sample becomes silence.
    const double scaled = std::isnan(f) ? 0.0 : static_cast<double>(f) * 32767.0;
    // std::trunc rounds toward zero, so 0.5 × 32767 becomes 16383.
    out.push_back(static_cast<std::int16_t>(std::trunc(std::clamp(scaled, -32768.0, 32767.0))));
  }
  return out;
}

std::vector<float> samples_to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const std::int16_t s : samples) {
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
    out.push_back(static_cast<float>(s) / 32768.0F);
  }
  return out;
}

}  // namespace vx::capture
