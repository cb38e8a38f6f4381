/*
 * Keeps per-connection error state for Xlib's process-wide handlers. X11Connection::open registers
 * each Display in a map guarded by a mutex, the handlers write protocol errors and the lost flag
 * into its record, and lost() and take_protocol_error() read them back. Registered connections get
 * an exit handler that returns, so an I/O error there is recorded instead of ending the process.
 * Each record carries an id, so a closing connection never erases the record of a newer connection
 * that received the same Display pointer.
 */
#include "x11_errors.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vx::capture::x11 {
namespace {

struct ProtocolError {
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};

// The id tells apart connections that received the same Display pointer one after the other.
struct ConnectionRecord {
  std::uint64_t id = 0;
  bool lost = false;
  std::optional<ProtocolError> last_error;
};

// The handlers receive only the Display pointer, so what they record is kept
// here, keyed by it. Never held while calling into Xlib.
struct Registry {
  std::mutex mutex;
  std::unordered_map<Display*, ConnectionRecord> records;
  std::uint64_t next_id = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Only the latest error of a connection is kept; an older one not yet taken is overwritten.
int on_protocol_error(Display* display, XErrorEvent* event) {
  ProtocolError error{event->error_code, event->request_code, event->minor_code};
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().records.find(display);
    if (it != registry().records.end()) {
      it->second.last_error = error;
      return 0;
    }
  }
  std::fprintf(stderr, "X protocol error %d (request %d.%d)\n", error.error_code,
               error.request_code, error.minor_code);
  return 0;
}

int on_io_error(Display* display) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().records.find(display);
  if (it != registry().records.end()) {
    it->second.lost = true;
  } else {
    std::fprintf(stderr, "X connection to %s broken\n", DisplayString(display));
  }
  // Returning hands over to the connection's exit handler: ours returns for
  // registered connections, Xlib's default exits for the others.
  return 0;
}

// Set as the exit handler of every registered connection; it does nothing and returns.
void keep_running(Display*, void*) {}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  // The handlers are process-wide, so they are installed once however many connections open.
  std::call_once(once, [] {
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// Text for messages only: a null name with DISPLAY unset gives "(unset)".
std::string display_name_text(const char* name) {
  if (name != nullptr && *name != '\0') return name;
  const char* env = std::getenv("DISPLAY");
  if (env != nullptr && *env != '\0') return env;
  return "(unset)";
}

std::expected<X11Connection, std::string> X11Connection::open(const char* name) {
  install_error_handlers();
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return std::unexpected(fmt::format("cannot open display {}", display_name_text(name)));
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(registry().mutex);
    id = registry().next_id++;
    registry().records[display] =
        ConnectionRecord{.id = id, .lost = false, .last_error = std::nullopt};
  }
  X11Connection connection(display, id);
  // Set only after the record exists, so an I/O error on this connection is always recorded.
  XSetIOErrorExitHandler(display, keep_running, nullptr);
  return connection;
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), id_(std::exchange(other.id_, 0)) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    close();
    display_ = std::exchange(other.display_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

X11Connection::~X11Connection() { close(); }

void X11Connection::close() {
  if (display_ == nullptr) return;
  // Closing flushes and waits for the server, which can still report errors for
  // this connection: forget it only afterwards.
  Display* display = std::exchange(display_, nullptr);
  XCloseDisplay(display);
  std::lock_guard lock(registry().mutex);
  auto it = registry().records.find(display);
  // The id check leaves alone a record that a newer connection made for the same pointer.
  if (it != registry().records.end() && it->second.id == id_) registry().records.erase(it);
}

bool X11Connection::lost() const {
  std::lock_guard lock(registry().mutex);
  // A moved-from connection holds null, finds no record and reports false.
  auto it = registry().records.find(display_);
  return it != registry().records.end() && it->second.lost;
}

std::optional<std::string> X11Connection::take_protocol_error() const {
  std::optional<ProtocolError> error;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().records.find(display_);
    if (it == registry().records.end()) return std::nullopt;
    // Taking clears the error, so each error is reported once.
    error = std::exchange(it->second.last_error, std::nullopt);
  }
  if (!error) return std::nullopt;
  char text[160] = {};
  // Longer error texts are cut to fit the 160-byte buffer.
  XGetErrorText(display_, error->error_code, text, sizeof text);
  return fmt::format("{} (request {}.{})", text, error->request_code, error->minor_code);
}

}  // namespace vx::capture::x11
