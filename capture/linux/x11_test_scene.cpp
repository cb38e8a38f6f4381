#include "x11_test_scene.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vx::capture {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

}  // namespace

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

struct QuarterClient::Impl {
  DisplayPtr display;
  Window frame = 0;
  std::array<Window, 4> quarters{};
};

QuarterClient::QuarterClient(const std::string& display_name, int x, int y, int quarter_width,
                             int quarter_height, const std::array<std::uint32_t, 4>& colours,
                             std::uint32_t root_rgb) {
  DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) return;
  auto impl = std::make_unique<Impl>();
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, root_rgb);
  XClearWindow(d, root);
  impl->frame = XCreateSimpleWindow(d, root, x, y, 2 * quarter_width, 2 * quarter_height, 0, 0, 0);
  for (int i = 0; i < 4; ++i) {
    impl->quarters[i] =
        XCreateSimpleWindow(d, impl->frame, (i % 2) * quarter_width, (i / 2) * quarter_height,
                            quarter_width, quarter_height, 0, 0, colours[i]);
    XSelectInput(d, impl->quarters[i], ButtonPressMask | KeyPressMask);
  }
  XSelectInput(d, impl->frame, KeyPressMask);
  XMapSubwindows(d, impl->frame);
  XMapRaised(d, impl->frame);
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
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ButtonPress && !click) {
      for (int i = 0; i < 4; ++i) {
        if (event.xbutton.window == impl_->quarters[i]) {
          click = SeenClick{i, event.xbutton.x, event.xbutton.y};
        }
      }
    } else if (event.type == KeyPress && !key) {
      const KeySym sym = XLookupKeysym(&event.xkey, 0);
      const char* name = XKeysymToString(sym);
      key = name != nullptr ? name : "";
    }
  }
}

}  // namespace vx::capture
