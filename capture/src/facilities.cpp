/*
 * Bundles the platform back-end's open functions into one DesktopFacilities value; each lambda
 * opens its device only when called, so building the value opens nothing.
 */
#include "vx/capture/facilities.hpp"

namespace vx::capture {

DesktopFacilities platform_facilities() {
  return DesktopFacilities{
      .open_screen = [](std::uint32_t output) { return open_screen_capture(output); },
      .open_injector = [] { return open_input_injector(); },
      .open_loopback = [] { return open_loopback_capture(); },
      .open_audio_output = [] { return open_audio_output(); },
      .open_clipboard = [] { return open_clipboard(); },
  };
}

}  // namespace vx::capture
