/*
 * Installs, once per process, an Xlib error handler that ignores every protocol error instead of
 * ending the process.
 */
#include "x11_errors_clipboard.hpp"

#include <X11/Xlib.h>

#include <mutex>

namespace vx::capture::x11 {
namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

void install_clipboard_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignore_error); });
}

}  // namespace vx::capture::x11
