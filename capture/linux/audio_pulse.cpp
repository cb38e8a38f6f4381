#include "vx/capture/audio.hpp"

namespace vx::capture {

DesktopResult<std::unique_ptr<LoopbackCapture>> open_loopback_capture() {
  return desktop_error(DesktopError::Kind::Audio, "connect: not available");
}

DesktopResult<std::unique_ptr<AudioOutput>> open_audio_output() {
  return desktop_error(DesktopError::Kind::Audio, "connect: not available");
}

}  // namespace vx::capture
