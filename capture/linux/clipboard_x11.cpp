#include "vx/capture/clipboard.hpp"

namespace vx::capture {

DesktopResult<std::unique_ptr<Clipboard>> open_clipboard() {
  return desktop_error(DesktopError::Kind::Input, "clipboard not available");
}

}  // namespace vx::capture
