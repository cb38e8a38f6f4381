#include "vx/capture/input.hpp"

namespace vx::capture {

DesktopResult<std::unique_ptr<InputInjector>> open_input_injector() {
  return desktop_error(DesktopError::Kind::Input, "XTest unavailable");
}

}  // namespace vx::capture
