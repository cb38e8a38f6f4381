#pragma once
// The XTest injector on a named display, for tests that must not depend on
// $DISPLAY. open_input_injector() is this with the default display.
#include <memory>

#include "vx/capture/input.hpp"

namespace vx::capture {

DesktopResult<std::unique_ptr<InputInjector>> open_x11_input_injector(const char* display_name);

}  // namespace vx::capture
