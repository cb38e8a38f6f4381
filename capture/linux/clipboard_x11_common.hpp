#pragma once
// What the clipboard's reading side and its serving thread share: an owned X
// connection with a hidden window, and the atoms of the selection protocol.
//
// Each XConnection belongs to one thread; Xlib is not used across threads here.
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "vx/capture/desktop_error.hpp"
#include "x11_errors.hpp"

namespace vx::capture::x11 {

struct ClipboardAtoms {
  Atom clipboard = None;
  Atom targets = None;
  Atom utf8_string = None;
  Atom text = None;
  Atom incr = None;
  Atom transfer = None;  // the property our hidden windows receive into
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connection and its hidden (never mapped) window; the window goes with the
// connection.
struct XConnection {
  X11Connection display;
  Window window = None;
  ClipboardAtoms atoms;
};

// display_name empty: $DISPLAY. Errors are of kind Input.
DesktopResult<XConnection> open_connection(const std::string& display_name, long event_mask);

// Waits until the connection has something to read or the deadline passes; also
// returns early when wake_fd (if any) becomes readable. False on time-out.
bool wait_readable(Display* display, std::chrono::steady_clock::time_point deadline,
                   std::optional<int> wake_fd = std::nullopt);

}  // namespace vx::capture::x11
