/*
 * Helpers for tests that inspect and drive an X display directly, each opening its own connection
 * with XOpenDisplay. The plain functions close theirs on return, while RootCursor and
 * QuarterClient keep theirs for their lifetime. Windows are found by a title prefix among the
 * root's direct children, with titles decoded to UTF-8; window_shown and ask_window_to_close act
 * on those matches. RootSnapshot copies a rectangle of the root into RGB triples at construction,
 * RootCursor sets a named cursor on the root until destroyed, and QuarterClient shows a window of
 * four coloured quarters whose clicks and key presses drain collects.
 */
#include "x11_test_scene.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <string>

namespace vx::capture {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

struct XFreer {
  void operator()(void* data) const { XFree(data); }
};

// A window's title in UTF-8, whatever encoding its WM_NAME is in (a title beyond
// Latin-1 is stored as compound text, which XFetchName does not return).
std::string title_of(Display* d, Window w) {
  XTextProperty property{};
  // A window without WM_NAME yields an empty title, which matches only an empty prefix.
  if (XGetWMName(d, w, &property) == 0 || property.value == nullptr) return {};
  // The property's value buffer is owned by the caller after XGetWMName and is freed when this
  // function returns.
  std::unique_ptr<unsigned char, XFreer> owned_value(property.value);
  char** list = nullptr;
  int count = 0;
  std::string title;
  // A conversion that fails or gives no strings leaves the title empty; when it gives several
  // strings, only the first is used.
  if (Xutf8TextPropertyToTextList(d, &property, &list, &count) == Success && list != nullptr) {
    if (count > 0 && list[0] != nullptr) title = list[0];
    XFreeStringList(list);
  }
  return title;
}

// The top-level windows whose title starts with `title` (a window titled after
// what it shows, "Velantrix — host", counts), without a window manager in between.
std::vector<Window> top_level_windows(Display* d, const std::string& title) {
  std::vector<Window> found;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Only the root's direct children are listed, so a window that a window manager has reparented
  // into a frame is not found.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) {
    return found;
  }
  std::unique_ptr<Window, XFreer> owned(children);
  for (unsigned i = 0; i < count; ++i) {
    // Each child costs one or two round trips for its title; with an empty title string, every
    // child matches.
    if (title_of(d, children[i]).starts_with(title)) {
      found.push_back(children[i]);
    }
  }
  return found;
}

}  // namespace

bool window_shown(const std::string& display, const std::string& title) {
  DisplayPtr connection(XOpenDisplay(display.c_str()));
  if (!connection) return false;
  for (const Window w : top_level_windows(connection.get(), title)) {
    XWindowAttributes attributes;
    // IsViewable needs the window and all its ancestors mapped; a window that is mapped but not
    // viewable, or one that vanished (failed attributes), counts as not shown.
    if (XGetWindowAttributes(connection.get(), w, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return true;
    }
  }
  return false;
}

// Sends each matching window the standard WM_DELETE_WINDOW client message, the way a window
// manager asks a client to close. Returns true if any window matched, whether or not it then
// closes.
bool ask_window_to_close(const std::string& display, const std::string& title) {
  DisplayPtr connection(XOpenDisplay(display.c_str()));
  if (!connection) return false;
  Display* d = connection.get();
  const auto windows = top_level_windows(d, title);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (const Window w : windows) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask, the event goes to the window's owner only, as a ClientMessage always is.
    XSendEvent(d, w, False, NoEventMask, &event);
  }
  // The round trip makes sure the server has taken every event before the connection is closed on
  // return.
  XSync(d, False);
  return !windows.empty();
}

RootSnapshot::RootSnapshot(const std::string& display, int x, int y, unsigned width,
                           unsigned height)
    : x_(x), y_(y), width_(width) {
  DisplayPtr connection(XOpenDisplay(display.c_str()));
  if (!connection) return;
  std::unique_ptr<XImage, ImageDestroyer> image(XGetImage(connection.get(),
                                                          DefaultRootWindow(connection.get()), x, y,
                                                          width, height, AllPlanes, ZPixmap));
  if (!image) return;
  pixels_.reserve(static_cast<std::size_t>(width) * height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned column = 0; column < width; ++column) {
      // Each pixel is split as 0xRRGGBB, e.g. 0x336699 gives red 0x33, green 0x66, blue 0x99.
      const unsigned long p =
          XGetPixel(image.get(), static_cast<int>(column), static_cast<int>(row));
      pixels_.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                         static_cast<int>(p & 0xff)});
    }
  }
}

Rgb RootSnapshot::at(int x, int y) const {
  const std::size_t index =
      static_cast<std::size_t>(y - y_) * width_ + static_cast<std::size_t>(x - x_);
  return index < pixels_.size() ? pixels_[index] : Rgb{};
}

struct RootCursor::Impl {
  DisplayPtr display;
  Cursor cursor = None;
};

// Only the four listed shape names are known; any other name, or a failed connection, leaves impl_
// null, so the cursor is never set and the destructor does nothing.
RootCursor::RootCursor(const std::string& display_name, const std::string& name) {
  const std::pair<const char*, unsigned> shapes[] = {{"left_ptr", XC_left_ptr},
                                                     {"crosshair", XC_crosshair},
                                                     {"pirate", XC_pirate},
                                                     {"watch", XC_watch}};
  const auto* shape = std::ranges::find_if(shapes, [&](const auto& s) { return name == s.first; });
  if (shape == std::end(shapes)) return;
  auto impl = std::make_unique<Impl>();
  impl->display.reset(XOpenDisplay(display_name.c_str()));
  if (!impl->display) return;
  Display* d = impl->display.get();
  impl->cursor = XCreateFontCursor(d, shape->second);
  XDefineCursor(d, DefaultRootWindow(d), impl->cursor);
  // The round trip makes the cursor change take effect before the constructor returns.
  XSync(d, False);
  impl_ = std::move(impl);
}

// The root goes back to its default cursor before this connection closes; Impl then closes the
// display through DisplayPtr.
RootCursor::~RootCursor() {
  if (!impl_) return;
  Display* d = impl_->display.get();
  XUndefineCursor(d, DefaultRootWindow(d));
  XFreeCursor(d, impl_->cursor);
  XSync(d, False);
}

struct QuarterClient::Impl {
  DisplayPtr display;
  Window frame = 0;
  std::array<Window, 4> quarters{};
};

// A failed connection leaves impl_ null, and drain then does nothing.
QuarterClient::QuarterClient(const std::string& display_name, int x, int y, int quarter_width,
                             int quarter_height, const std::array<std::uint32_t, 4>& colours,
                             std::uint32_t root_rgb) {
  DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) return;
  auto impl = std::make_unique<Impl>();
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  // Repaints the whole root in root_rgb, so pixels around the frame have a known colour.
  XSetWindowBackground(d, root, root_rgb);
  XClearWindow(d, root);
  impl->frame = XCreateSimpleWindow(d, root, x, y, 2 * quarter_width, 2 * quarter_height, 0, 0, 0);
  for (int i = 0; i < 4; ++i) {
    // Quarter i sits at column i % 2 and row i / 2; for example, quarter 3 is at (quarter_width,
    // quarter_height), the bottom right, with colours[3] as its background.
    impl->quarters[i] =
        XCreateSimpleWindow(d, impl->frame, (i % 2) * quarter_width, (i / 2) * quarter_height,
                            quarter_width, quarter_height, 0, 0, colours[i]);
    XSelectInput(d, impl->quarters[i], ButtonPressMask | KeyPressMask);
  }
  // The frame receives key presses when it has the focus, and each quarter also receives them when
  // it has the focus.
  XSelectInput(d, impl->frame, KeyPressMask);
  XMapSubwindows(d, impl->frame);
  XMapRaised(d, impl->frame);
  // The map is completed before focus is asked for, because focus can only move to a viewable
  // window.
  XSync(d, False);
  XSetInputFocus(d, impl->frame, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  impl->display = std::move(display);
  impl_ = std::move(impl);
}

QuarterClient::~QuarterClient() = default;

void QuarterClient::drain() {
  if (!impl_) return;
  Display* d = impl_->display.get();
  // Handles only events already queued or readable now, so drain never blocks.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    // Only the first click on a quarter is kept; a click elsewhere, or any later click, is
    // dropped.
    if (event.type == ButtonPress && !click) {
      for (int i = 0; i < 4; ++i) {
        if (event.xbutton.window == impl_->quarters[i]) {
          click = SeenClick{i, event.xbutton.x, event.xbutton.y};
        }
      }
    } else if (event.type == KeyPress) {
      // Index 0 looks up the key's unshifted keysym, so Shift+a records as "a".
      const KeySym sym = XLookupKeysym(&event.xkey, 0);
      const char* name = XKeysymToString(sym);
      keys.emplace_back(name != nullptr ? name : "");
      // keys keeps every press in order, while key keeps only the first one.
      if (!key) key = keys.back();
    }
  }
}

}  // namespace vx::capture
