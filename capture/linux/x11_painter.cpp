/*
 * Backs X11Painter and X11RegionReader with a private Impl each, holding an X11Connection opened
 * through the library's error handling. The painter draws through one GC made on its connection
 * and waits for the server after each fill. The reader holds a RootImageReader made for one area
 * on its own connection, with shared memory allowed, and each read goes to it. Both report a
 * failed open as a Display error carrying the connection's or the reader's text.
 */
#include "x11_painter.hpp"

#include <optional>

#include "x11_errors.hpp"
#include "x11_image.hpp"

namespace vx::capture {

struct X11Painter::Impl {
  // The connection is moved in first, because the GC below is made on it.
  explicit Impl(x11::X11Connection opened) : connection(std::move(opened)) {
    Display* display = connection.get();
    // The GC is a server object of this connection and goes with it.
    gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  }

  x11::X11Connection connection;
  GC gc = nullptr;
};

DesktopResult<X11Painter> X11Painter::open(const char* display_name) {
  auto connection = x11::X11Connection::open(display_name);
  if (!connection) return desktop_error(DesktopError::Kind::Display, connection.error());
  // Impl is allocated on the heap, so its connection and GC keep their address when the painter
  // moves.
  return X11Painter(std::make_unique<Impl>(std::move(*connection)));
}

X11Painter::X11Painter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Painter::X11Painter(X11Painter&&) noexcept = default;
X11Painter& X11Painter::operator=(X11Painter&&) noexcept = default;
// A moved-from painter has a null impl_ and frees nothing; otherwise the GC is freed here, before
// the connection is closed when impl_ is destroyed after this body.
X11Painter::~X11Painter() {
  if (impl_ && impl_->gc != nullptr) XFreeGC(impl_->connection.get(), impl_->gc);
}

void X11Painter::fill(const CaptureRegion& area, std::uint32_t rgb) {
  Display* display = impl_->connection.get();
  // rgb is used directly as the pixel value, so it reads as 0xRRGGBB only on a visual that lays
  // out pixels that way.
  XSetForeground(display, impl_->gc, rgb);
  XFillRectangle(display, DefaultRootWindow(display), impl_->gc, area.left, area.top, area.width,
                 area.height);
  // The round trip is what lets fill return only after the server has drawn, so a read that
  // follows sees the new colour.
  XSync(display, False);
}

struct X11RegionReader::Impl {
  explicit Impl(x11::X11Connection opened) : connection(std::move(opened)) {}
  x11::X11Connection connection;
  // Made on the connection above, so it is declared after it and dropped first.
  std::optional<x11::RootImageReader> reader;
};

DesktopResult<X11RegionReader> X11RegionReader::open(const char* display_name,
                                                     const CaptureRegion& area) {
  auto connection = x11::X11Connection::open(display_name);
  if (!connection) return desktop_error(DesktopError::Kind::Display, connection.error());
  // The Impl is built before the reader so that the reader is made on the connection's final
  // address; if create fails, the whole Impl and its connection are dropped.
  auto impl = std::make_unique<Impl>(std::move(*connection));
  auto reader = x11::RootImageReader::create(impl->connection.get(), area, true);
  if (!reader) return desktop_error(DesktopError::Kind::Display, reader.error());
  impl->reader.emplace(std::move(*reader));
  return X11RegionReader(std::move(impl));
}

X11RegionReader::X11RegionReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11RegionReader::X11RegionReader(X11RegionReader&&) noexcept = default;
X11RegionReader& X11RegionReader::operator=(X11RegionReader&&) noexcept = default;
X11RegionReader::~X11RegionReader() = default;

// impl_ and its reader are set by every successful open, so this requires a reader that has not
// been moved from.
bool X11RegionReader::read(CapturedFrame& frame) { return impl_->reader->read(frame); }

}  // namespace vx::capture
