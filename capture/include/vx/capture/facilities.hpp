#pragma once
// The desktop facilities a session loop opens, as factories, so the loops run with
// the platform's back-ends in the program and with fakes in tests.
#include <cstdint>
#include <functional>
#include <memory>

#include "vx/capture/audio.hpp"
#include "vx/capture/clipboard.hpp"
#include "vx/capture/input.hpp"
#include "vx/capture/screen.hpp"

namespace vx::capture {

struct DesktopFacilities {
  std::function<DesktopResult<std::unique_ptr<ScreenCapture>>(std::uint32_t)> open_screen;
  std::function<DesktopResult<std::unique_ptr<InputInjector>>()> open_injector;
  std::function<DesktopResult<std::unique_ptr<LoopbackCapture>>()> open_loopback;
  std::function<DesktopResult<std::unique_ptr<AudioOutput>>()> open_audio_output;
  std::function<DesktopResult<std::unique_ptr<Clipboard>>()> open_clipboard;
};

// The platform back-ends of this build.
DesktopFacilities platform_facilities();

// To call once at program start, before any thread opens a facility (X11 needs it).
void init_desktop_threads();

}  // namespace vx::capture
