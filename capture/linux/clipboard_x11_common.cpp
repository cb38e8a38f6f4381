/*
 * Opens an X connection together with a hidden window and the atoms the clipboard code uses. It
 * also waits, up to a deadline, for that connection or an optional extra descriptor to become
 * readable.
 */
#include "clipboard_x11_common.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vx::capture::x11 {

DesktopResult<XConnection> open_connection(const std::string& display_name, long event_mask) {
  auto opened = X11Connection::open(display_name.empty() ? nullptr : display_name.c_str());
  if (!opened) {
    return desktop_error(DesktopError::Kind::Input, opened.error());
  }
  Display* display = opened->get();
  XSetWindowAttributes attributes{};
  attributes.event_mask = event_mask;
  // An input-only 1×1 window placed off screen never shows, but it can request selections, hold
  // properties and get the events in event_mask.
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                    InputOnly, CopyFromParent, CWEventMask, &attributes);
  ClipboardAtoms atoms;
  atoms.clipboard = XInternAtom(display, "CLIPBOARD", False);
  atoms.targets = XInternAtom(display, "TARGETS", False);
  atoms.utf8_string = XInternAtom(display, "UTF8_STRING", False);
  atoms.text = XInternAtom(display, "TEXT", False);
  atoms.incr = XInternAtom(display, "INCR", False);
  atoms.transfer = XInternAtom(display, "VX_CLIPBOARD", False);
  // Flushing sends the window creation and the atom requests to the server before the connection
  // is handed on.
  XFlush(display);
  return XConnection{std::move(*opened), window, atoms};
}

bool wait_readable(Display* display, std::chrono::steady_clock::time_point deadline,
                   std::optional<int> wake_fd) {
  // Events Xlib has already read into its queue leave nothing on the socket, so poll alone would
  // wait past them.
  if (XPending(display) > 0) {
    return true;
  }
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd.value_or(-1), POLLIN, 0}};
  for (;;) {
    // Rounding up keeps a deadline 0.4 ms away from becoming a 0 ms poll that returns early. A
    // deadline already passed gives one non-blocking check.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::max<long long>(0, left.count()));
    // The wake descriptor is polled only when one is given. After a signal interruption the loop
    // repeats with the remaining time recomputed.
    const int ready = poll(fds, wake_fd ? 2 : 1, timeout);
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace vx::capture::x11
