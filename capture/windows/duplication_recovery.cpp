#include "duplication_recovery.hpp"

#include <algorithm>

#include "win32.hpp"

namespace vx::capture {

AcquireStep acquire_step(long hr) {
  switch (hr) {
    case DXGI_ERROR_WAIT_TIMEOUT:
      return AcquireStep::none;
    case DXGI_ERROR_ACCESS_LOST:     // desktop switch, mode change
    case DXGI_ERROR_DEVICE_REMOVED:  // driver update or reset: a new device is needed
    case DXGI_ERROR_DEVICE_RESET:
      return AcquireStep::reopen;
    default:
      return SUCCEEDED(hr) ? AcquireStep::frame : AcquireStep::fail;
  }
}

bool reopen_worth_retrying(std::span<const long> adapter_failures) {
  const auto decisive =
      std::ranges::find_if(adapter_failures, [](long hr) { return hr != DXGI_ERROR_NOT_FOUND; });
  // No adapter at all, or the output on none of them: during a driver reset or a
  // change of displays both come back.
  if (decisive == adapter_failures.end()) {
    return true;
  }
  switch (*decisive) {
    case E_ACCESSDENIED:                      // the secure desktop is showing
    case DXGI_ERROR_UNSUPPORTED:              // a mode duplication cannot serve, for now
    case DXGI_ERROR_SESSION_DISCONNECTED:     // the remote session is away
    case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE:  // a full-screen program, or too many duplications
    case DXGI_ERROR_MODE_CHANGE_IN_PROGRESS:
    case DXGI_ERROR_ACCESS_LOST:
    case DXGI_ERROR_DEVICE_REMOVED:
    case DXGI_ERROR_DEVICE_RESET:
      return true;
    default:
      return false;
  }
}

}  // namespace vx::capture
