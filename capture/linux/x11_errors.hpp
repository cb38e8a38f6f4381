#pragma once
// Xlib's error handlers are process-wide and its defaults end the process: a
// protocol error prints and exits, a lost server connection exits. Every X11
// back-end of this library opens its connections through X11Connection, which
// installs our handlers once and registers the connection, so that a protocol
// error is recorded for the connection it happened on and a lost server becomes
// a flag the owner reads instead of an exit.
//
// Connections this library did not open (the UI's) keep Xlib's exit on a lost
// server; their protocol errors are printed and no longer fatal.
//
// Threading: the functions below may be called from any thread; the handlers
// themselves run on whichever thread Xlib reports the error on.
#include <X11/Xlib.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/capture/desktop_error.hpp"

namespace vx::capture::x11 {

// Installs the process-wide handlers; cheap and idempotent.
void install_error_handlers();

// A registered Display connection, closed (and forgotten) when dropped. Move-only;
// used by one thread at a time, like the Display it wraps.
class X11Connection {
 public:
  // name: the display to open, or null for $DISPLAY. The error text is the one
  // the user sees: "cannot open display {}" with the name or "(unset)".
  static std::expected<X11Connection, std::string> open(const char* name);

  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  ~X11Connection();

  Display* get() const { return display_; }
  // The server connection broke; the Display may only be closed from now on.
  bool lost() const;
  // The latest protocol error since the last call, as text, and clears it.
  std::optional<std::string> take_protocol_error() const;

 private:
  X11Connection(Display* display, std::uint64_t id) : display_(display), id_(id) {}
  void close();

  Display* display_ = nullptr;
  // Tells this connection's record from that of a later Display that Xlib
  // happens to allocate at the same address.
  std::uint64_t id_ = 0;
};

// What the display name reads as in errors: the given name, $DISPLAY, or "(unset)".
std::string display_name_text(const char* name);

}  // namespace vx::capture::x11
