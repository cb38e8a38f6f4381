#include "vx/capture/audio.hpp"

namespace vx::capture {

// Placeholder until the sound back-end lands: returns the input unchanged.
std::vector<std::int16_t> convert_audio(std::span<const std::int16_t> samples, std::uint16_t,
                                        std::uint32_t, std::uint16_t, std::uint32_t) {
  return {samples.begin(), samples.end()};
}

}  // namespace vx::capture
