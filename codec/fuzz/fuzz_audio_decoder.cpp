// Arbitrary packets into a 48 kHz stereo Opus decoder: the samples handed out fit the
// largest Opus frame and stay whole stereo pairs.
#include <cstdlib>

#include "vx/codec/audio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoder = vx::codec::AudioDecoder::create(vx::codec::kAudioRate, vx::codec::kAudioChannels);
  if (!decoder) {
    std::abort();
  }
  auto pcm = decoder->decode({data, size});
  if (pcm && (pcm->size() > 2 * 5760 || pcm->size() % 2 != 0)) {
    std::abort();
  }
  return 0;
}
