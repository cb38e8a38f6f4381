#pragma once
// Xlib's error handler is process-wide and its default ends the process. The
// clipboard talks to windows of other programs that may vanish mid-transfer, so a
// BadWindow must be an ordinary, ignorable event.
namespace vx::capture::x11 {

// Installs a handler that ignores protocol errors. Idempotent and thread-safe.
void install_clipboard_error_handler();

}  // namespace vx::capture::x11
