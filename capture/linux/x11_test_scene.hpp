#pragma once
// What end-to-end tests outside this library need of an X display, behind a header
// free of X11 types: a still copy of the root window, a test client of four
// coloured quarters that reports the first click and key it receives, and the
// state and closing of a program's window.
// Each object keeps its own connection; one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::capture {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A still copy of part of a display's root window; empty when it could not be read.
class RootSnapshot {
 public:
  RootSnapshot(const std::string& display, int x, int y, unsigned width, unsigned height);
  bool ok() const { return !pixels_.empty(); }
  // Desktop coordinates inside the copied rectangle.
  Rgb at(int x, int y) const;

 private:
  int x_ = 0, y_ = 0;
  unsigned width_ = 0;
  std::vector<Rgb> pixels_;
};

struct SeenClick {
  int quarter = 0, x = 0, y = 0;
};

class QuarterClient {
 public:
  // Paints the root in `root_rgb` and maps a window of 2 × 2 quarters (0xRRGGBB
  // colours, left to right, top to bottom) at (x, y), focused for keys.
  QuarterClient(const std::string& display, int x, int y, int quarter_width, int quarter_height,
                const std::array<std::uint32_t, 4>& colours, std::uint32_t root_rgb);
  ~QuarterClient();
  QuarterClient(const QuarterClient&) = delete;
  QuarterClient& operator=(const QuarterClient&) = delete;

  bool ok() const { return impl_ != nullptr; }
  // Takes every waiting event; remembers the first click, the first key (by its
  // keysym name, e.g. "q") and every key.
  void drain();

  std::optional<SeenClick> click;
  std::optional<std::string> key;
  std::vector<std::string> keys;  // every key pressed, in order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A program's pointer shape on the root window, shown while the object lives (the
// server forgets a shape whose owner has gone, so a test keeps its owner alive).
// Names are the cursor font's: "left_ptr", "crosshair", "pirate", "watch".
class RootCursor {
 public:
  RootCursor(const std::string& display, const std::string& name);
  ~RootCursor();
  RootCursor(const RootCursor&) = delete;
  RootCursor& operator=(const RootCursor&) = delete;
  bool ok() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a top-level window whose title starts with this is mapped and viewable.
bool window_shown(const std::string& display, const std::string& title);

// Asks every top-level window whose title starts with this to close, as a window manager's
// close button does (WM_DELETE_WINDOW); false when there is none.
bool ask_window_to_close(const std::string& display, const std::string& title);

}  // namespace vx::capture
