// The X11 CLIPBOARD selection as the system clipboard. Reading converts the
// selection into a property of our own hidden window; writing hands the text to a
// serving thread; the sequence counts XFixes owner-change notifications.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard_text.hpp"
#include "clipboard_x11_common.hpp"
#include "clipboard_x11_server.hpp"
#include "vx/capture/clipboard.hpp"

namespace vx::capture {
namespace {

using Clock = std::chrono::steady_clock;
using x11::XConnection;

// How long the owner may take to answer, and each INCR chunk to arrive.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(300);
// The whole of an INCR transfer.
constexpr auto kTransferTimeout = std::chrono::seconds(2);
// Our own owner change normally shows within a round trip.
constexpr auto kOwnChangeTimeout = std::chrono::milliseconds(200);

struct XFree_ {
  void operator()(unsigned char* data) const { XFree(data); }
};
using XData = std::unique_ptr<unsigned char, XFree_>;

struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  bool too_long = false;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::string display_name, XConnection connection, int xfixes_event_base)
      : display_name_(std::move(display_name)),
        connection_(std::move(connection)),
        xfixes_event_base_(xfixes_event_base) {}

  std::uint32_t clipboard_sequence() override {
    drain();
    return sequence_;
  }

  std::optional<std::string> clipboard_read() override {
    drain();
    if (lost()) {
      return std::nullopt;
    }
    Display* display = connection_.display.get();
    const Window owner = XGetSelectionOwner(display, connection_.atoms.clipboard);
    if (owner == None) {
      return std::nullopt;
    }
    if (server_ && owner == server_->window()) {
      return server_->served();
    }
    for (const Atom target : {connection_.atoms.utf8_string, Atom{XA_STRING}}) {
      auto outcome = convert(target);
      if (outcome.answered) {
        return outcome.text;
      }
      if (outcome.timed_out) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  DesktopResult<void> clipboard_write(std::string_view text) override {
    if (text.empty() || text.size() > kClipboardMaxBytes) {
      return desktop_error(DesktopError::Kind::Input, "clipboard size");
    }
    if (lost()) {
      return desktop_error(DesktopError::Kind::Input, "X connection lost");
    }
    // Serving starts with the first write: a side that only reads needs no thread.
    if (!server_) {
      auto server = x11::SelectionServer::start(display_name_);
      if (!server) {
        return std::unexpected(server.error());
      }
      server_ = std::move(*server);
    }
    auto owned = server_->own(x11::sanitize_utf8(
        std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size())));
    if (!owned) {
      return owned;
    }
    // Let the sequence include this write before the caller reads it, so the
    // caller can recognise the change as its own.
    const Window ours = server_->window();
    wait_event(
        Clock::now() + kOwnChangeTimeout, [&](const XEvent&) { return false; },
        [&](const XFixesSelectionNotifyEvent& e) { return e.owner == ours; });
    return {};
  }

 private:
  bool lost() const { return connection_.display.lost(); }

  struct Outcome {
    bool answered = false;   // the owner answered this target with text
    bool timed_out = false;  // no answer: do not try another target
    std::optional<std::string> text;
  };

  // Counts owner changes; every other event is handed to the caller's test.
  template <typename Match, typename FixesMatch>
  std::optional<XEvent> wait_event(Clock::time_point deadline, Match&& match,
                                   FixesMatch&& fixes_match) {
    Display* display = connection_.display.get();
    do {
      while (!lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
          ++sequence_;
          if (fixes_match(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event))) {
            return event;
          }
        } else if (match(event)) {
          return event;
        }
      }
    } while (!lost() && x11::wait_readable(display, deadline));
    return std::nullopt;
  }

  void drain() {
    wait_event(
        Clock::now(), [](const XEvent&) { return false; },
        [](const XFixesSelectionNotifyEvent&) { return false; });
  }

  std::optional<XEvent> wait_for(Clock::time_point deadline, auto&& match) {
    return wait_event(deadline, match, [](const XFixesSelectionNotifyEvent&) { return false; });
  }

  Outcome convert(Atom target) {
    Display* display = connection_.display.get();
    const Window window = connection_.window;
    const Atom property = connection_.atoms.transfer;
    XDeleteProperty(display, window, property);
    XConvertSelection(display, connection_.atoms.clipboard, target, property, window, CurrentTime);
    XFlush(display);
    auto notify = wait_for(Clock::now() + kAnswerTimeout, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window &&
             e.xselection.selection == connection_.atoms.clipboard && e.xselection.target == target;
    });
    if (!notify) {
      return Outcome{.answered = false, .timed_out = true, .text = std::nullopt};
    }
    if (notify->xselection.property == None) {
      return Outcome{};
    }
    Property value = take_property();
    if (value.type == connection_.atoms.incr) {
      value = take_incr();
    }
    return Outcome{.answered = true, .text = to_text(value)};
  }

  // Reads and deletes our transfer property; anything over the limit is not kept.
  Property take_property() {
    Display* display = connection_.display.get();
    Property result;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    const long max_units = static_cast<long>(kClipboardMaxBytes / 4 + 2);
    const int status = XGetWindowProperty(display, connection_.window, connection_.atoms.transfer,
                                          0, max_units, True, AnyPropertyType, &result.type,
                                          &result.format, &items, &after, &raw);
    XData data(raw);
    if (status != Success || data == nullptr) {
      result.type = None;
      return result;
    }
    if (after > 0) {
      // Not read whole, so not deleted either.
      XDeleteProperty(display, connection_.window, connection_.atoms.transfer);
      result.too_long = true;
      return result;
    }
    if (result.format == 8) {
      result.bytes.assign(data.get(), data.get() + items);
    }
    return result;
  }

  // The requestor's side of INCR: each deletion of our property asks for the next
  // chunk, and an empty chunk ends the transfer.
  Property take_incr() {
    Property whole;
    const auto overall = Clock::now() + kTransferTimeout;
    for (;;) {
      const auto deadline = std::min(overall, Clock::now() + kAnswerTimeout);
      auto changed = wait_for(deadline, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == connection_.window &&
               e.xproperty.atom == connection_.atoms.transfer &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!changed) {
        return Property{};
      }
      Property chunk = take_property();
      if (chunk.bytes.empty() && !chunk.too_long) {
        whole.type = chunk.type;
        whole.format = chunk.format;
        return whole;
      }
      whole.bytes.insert(whole.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
      if (chunk.too_long || whole.bytes.size() > kClipboardMaxBytes) {
        // The owner is left to time out: finishing would mean taking it all in.
        Property refused;
        refused.too_long = true;
        return refused;
      }
    }
  }

  std::optional<std::string> to_text(const Property& value) const {
    if (value.too_long || value.format != 8) {
      return std::nullopt;
    }
    // Text ends at a NUL, as some programs send one along.
    auto bytes = std::span<const unsigned char>(value.bytes);
    const auto nul = std::find(bytes.begin(), bytes.end(), 0);
    bytes = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
    std::string text;
    if (value.type == connection_.atoms.utf8_string) {
      text = x11::sanitize_utf8(bytes);
    } else if (value.type == XA_STRING) {
      text = x11::latin1_to_utf8(bytes);
    } else {
      return std::nullopt;
    }
    if (text.empty() || text.size() > kClipboardMaxBytes) {
      return std::nullopt;
    }
    return text;
  }

  std::string display_name_;
  XConnection connection_;
  int xfixes_event_base_;
  std::uint32_t sequence_ = 0;
  // Declared last: its thread stops before the reading connection closes.
  std::unique_ptr<x11::SelectionServer> server_;
};

}  // namespace

DesktopResult<std::unique_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name) {
  auto connection = x11::open_connection(display_name, PropertyChangeMask);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  Display* display = connection->display.get();
  int event_base = 0;
  int error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    return desktop_error(DesktopError::Kind::Input, "XFixes not available");
  }
  XFixesSelectSelectionInput(display, connection->window, connection->atoms.clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(display);
  return std::make_unique<X11Clipboard>(display_name, std::move(*connection), event_base);
}

DesktopResult<std::unique_ptr<Clipboard>> open_clipboard() { return open_x11_clipboard({}); }

}  // namespace vx::capture
