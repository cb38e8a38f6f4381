/*
 * Draws deterministic desktop-like BGRA frames for codec tests. The constructor paints a still
 * desktop, a separate sliding-window image and, for scrolling, a page twice the screen's height.
 * render then builds frame index from these according to the content kind. All variety comes from
 * the mix hash of fixed seeds, so a given size, kind and index always give the same bytes.
 */
#include "synthetic_desktop.hpp"

#include <algorithm>
#include <cstring>

namespace vx::codec::testing {
namespace {

struct Colour {
  std::uint8_t r, g, b;
};

constexpr Colour kPaper{250, 250, 250};
constexpr Colour kInk{30, 30, 36};
constexpr Colour kTitle{45, 90, 160};
constexpr Colour kTaskbar{32, 36, 44};

// A canvas over a BGRA buffer; drawing clips to it.
struct Canvas {
  std::uint8_t* data;
  std::size_t stride;
  std::int64_t width, height;

  // Points outside the canvas are dropped, and the fourth byte is written as 0.
  void put(std::int64_t x, std::int64_t y, Colour c) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
      return;
    }
    std::uint8_t* p = data + y * stride + x * 4;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 0;
  }

  // The loops are clipped to the canvas, so a rectangle may lie partly or wholly outside it.
  void fill(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Colour c) const {
    for (std::int64_t i = std::max<std::int64_t>(y, 0); i < std::min(y + h, height); ++i) {
      for (std::int64_t j = std::max<std::int64_t>(x, 0); j < std::min(x + w, width); ++j) {
        put(j, i, c);
      }
    }
  }
};

// Scrambles a 64-bit seed so that neighbouring seeds give unrelated bits; the low 32 bits are
// returned.
std::uint32_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

constexpr int kGlyphW = 7;  // 5 lit columns plus spacing
constexpr int kLineH = 14;  // 9 lit rows plus leading

// One text-like glyph: a 5 x 9 pattern chosen by `seed`, with a word gap now and then.
void glyph(const Canvas& c, std::int64_t x, std::int64_t y, std::uint64_t seed, Colour ink) {
  const std::uint32_t bits = mix(seed);
  // About one glyph in six comes out blank.
  if (bits % 6 == 0) {
    return;  // a space
  }
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 5; ++j) {
      // Vertical strokes per column plus a few horizontal bars: letter-like density.
      const bool stroke = ((bits >> j) & 1) != 0 && ((bits >> (8 + i)) & 1) != 0;
      // A stroke pixel needs both bit j (bits 0 to 4) and bit 8 + i (bits 8 to 16). Rows 0, 4 and
      // 8 get a full bar when bit 20, 21 or 22 is set.
      const bool bar = (i == 0 || i == 4 || i == 8) && ((bits >> (20 + i / 4)) & 1) != 0;
      if (stroke || bar) {
        c.put(x + j, y + i, ink);
      }
    }
  }
}

void text_block(const Canvas& c, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                std::uint64_t seed) {
  // Only whole lines are drawn: h = 100 gives 7 lines, because 7 x 14 = 98 fits but 8 x 14 = 112
  // does not.
  for (std::int64_t line = 0; (line + 1) * kLineH <= h; ++line) {
    // Each line holds 60 to 99 percent of the glyphs that fit: w = 700 fits 100 glyphs, so a line
    // has 60 to 99.
    const std::int64_t len = (w / kGlyphW) * (60 + mix(seed + line) % 40) / 100;
    for (std::int64_t k = 0; k < len; ++k) {
      // The seed depends only on block, line and position, so each glyph is the same in every
      // frame.
      glyph(c, x + k * kGlyphW, y + line * kLineH, seed * 1000003 + line * 1009 + k, kInk);
    }
  }
}

void window(const Canvas& c, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
            std::uint64_t seed) {
  // The window is a grey 1-pixel border, then paper, then a 28-pixel title bar. Its text is inset
  // 12 pixels at the sides and starts 40 pixels below the top.
  c.fill(x - 1, y - 1, w + 2, h + 2, {90, 90, 90});
  c.fill(x, y, w, h, kPaper);
  c.fill(x, y, w, 28, kTitle);
  text_block(c, x + 12, y + 40, w - 24, h - 52, seed);
}

}  // namespace

// Names must match content_name exactly; anything else gives nullopt.
std::optional<Content> parse_content(std::string_view name) {
  for (Content c :
       {Content::Static, Content::Typing, Content::Window, Content::Scroll, Content::Noise}) {
    if (content_name(c) == name) {
      return c;
    }
  }
  return std::nullopt;
}

std::string_view content_name(Content content) {
  switch (content) {
    case Content::Static:
      return "static";
    case Content::Typing:
      return "typing";
    case Content::Window:
      return "window";
    case Content::Scroll:
      return "scroll";
    case Content::Noise:
      return "noise";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

SyntheticDesktop::SyntheticDesktop(std::uint32_t width, std::uint32_t height, Content content)
    : width_(width), height_(height), content_(content), desktop_(frame_bytes()) {
  const Canvas d{desktop_.data(), stride(), width, height};
  for (std::int64_t i = 0; i < height; ++i) {  // a soft diagonal wallpaper
    for (std::int64_t j = 0; j < width; ++j) {
      // Red runs from 20 to 79 down the screen and green from 60 to 139 across it, while blue
      // stays at 140.
      d.put(j, i,
            {static_cast<std::uint8_t>(20 + 60 * i / height),
             static_cast<std::uint8_t>(60 + 80 * j / width), static_cast<std::uint8_t>(140)});
    }
  }
  // The taskbar is the bottom 40 rows, with eight 28-pixel squares every 48 pixels starting at x =
  // 12.
  d.fill(0, height - 40, width, 40, kTaskbar);
  for (std::int64_t k = 0; k < 8; ++k) {
    d.fill(12 + k * 48, height - 34, 28, 28, {200, static_cast<std::uint8_t>(60 + 20 * k), 80});
  }
  // The main window is 5/8 of the width and 3/4 of the height, placed a sixteenth of the width in
  // and a twelfth of the height down.
  window(d, width / 16, height / 12, width * 5 / 8, height * 3 / 4, 1);

  // At least 64 x 64, so a small screen still gets a drawable window.
  window_w_ = std::max<std::uint32_t>(width / 3, 64);
  window_h_ = std::max<std::uint32_t>(height / 3, 64);
  window_.assign(std::size_t{window_w_} * window_h_ * 4, 0);
  // Drawn one pixel in from each edge, so its grey border fills the buffer's outer ring.
  window({window_.data(), std::size_t{window_w_} * 4, window_w_, window_h_}, 1, 1, window_w_ - 2,
         window_h_ - 2, 2);

  if (content == Content::Scroll) {
    // The page is twice the screen's height, so any scroll offset below height has a full screen
    // of rows beneath it.
    page_.assign(frame_bytes() * 2, 0);
    const Canvas p{page_.data(), stride(), width, std::int64_t{height} * 2};
    p.fill(0, 0, width, std::int64_t{height} * 2, kPaper);
    text_block(p, 24, 8, width - 48, std::int64_t{height} * 2 - 16, 3);
  }
}

void SyntheticDesktop::render(std::uint64_t index, std::span<std::uint8_t> out) const {
  switch (content_) {
    case Content::Static:
      // out must hold frame_bytes(); the same holds for every kind below.
      std::memcpy(out.data(), desktop_.data(), desktop_.size());
      return;
    case Content::Typing:
      return render_typing(index, out);
    case Content::Window:
      return render_window(index, out);
    case Content::Scroll:
      return render_scroll(index, out);
    case Content::Noise:
      return render_noise(index, out);
  }
}

void SyntheticDesktop::render_typing(std::uint64_t index, std::span<std::uint8_t> out) const {
  std::memcpy(out.data(), desktop_.data(), desktop_.size());
  const Canvas c{out.data(), stride(), width_, height_};
  const std::int64_t x0 = width_ / 16 + 12;
  const std::int64_t y0 = height_ / 12 + height_ * 3 / 4 - 30;
  // The number of glyph slots across the main window's text area, at least 1 so the modulo below
  // is defined.
  const std::int64_t per_line = std::max<std::int64_t>((width_ * 5 / 8 - 24) / kGlyphW, 1);
  // The line grows by one glyph a frame and starts again empty after per_line frames.
  const std::int64_t typed =
      static_cast<std::int64_t>(index % static_cast<std::uint64_t>(per_line));
  // The strip is repainted with paper, which clears whatever the still desktop has there before
  // the typed glyphs are drawn.
  c.fill(x0, y0 - 2, per_line * kGlyphW, kLineH, kPaper);
  for (std::int64_t k = 0; k < typed; ++k) {
    glyph(c, x0 + k * kGlyphW, y0, 77 * 1000003 + k, kInk);
  }
  // The caret shows for 30 frames and then hides for 30.
  if ((index / 30) % 2 == 0) {
    c.fill(x0 + typed * kGlyphW, y0 - 1, 2, 11, kInk);
  }
}

void SyntheticDesktop::render_window(std::uint64_t index, std::span<std::uint8_t> out) const {
  std::memcpy(out.data(), desktop_.data(), desktop_.size());
  // Diagonal path, 6 px right and 3 px down per frame, bouncing inside the screen.
  const std::int64_t range_x = std::max<std::int64_t>(std::int64_t{width_} - window_w_, 1);
  const std::int64_t range_y = std::max<std::int64_t>(std::int64_t{height_} - window_h_, 1);
  // A triangle wave over [0, range]: with range 100, t = 130 gives 70.
  auto bounce = [](std::int64_t t, std::int64_t range) {
    const std::int64_t p = t % (2 * range);
    return p < range ? p : 2 * range - p;
  };
  const std::int64_t x = bounce(static_cast<std::int64_t>(index) * 6, range_x);
  const std::int64_t y = bounce(static_cast<std::int64_t>(index) * 3, range_y);
  // Each copied row is cut to the screen width and, below, to the bytes left to the right of x.
  const std::size_t row = std::size_t{std::min<std::uint32_t>(window_w_, width_)} * 4;
  // Rows below the screen are skipped.
  for (std::int64_t i = 0; i < window_h_ && y + i < height_; ++i) {
    std::memcpy(out.data() + (y + i) * stride() + x * 4, window_.data() + i * window_w_ * 4,
                std::min<std::size_t>(row, (width_ - x) * 4));
  }
}

void SyntheticDesktop::render_scroll(std::uint64_t index, std::span<std::uint8_t> out) const {
  // 8 px per frame, a brisk wheel scroll; wraps after one screen height.
  const std::size_t offset = (index * 8) % height_;
  std::memcpy(out.data(), page_.data() + offset * stride(), frame_bytes());
}

void SyntheticDesktop::render_noise(std::uint64_t index, std::span<std::uint8_t> out) const {
  const auto t = static_cast<std::uint32_t>(index);
  for (std::uint32_t i = 0; i < height_; ++i) {
    std::uint8_t* row = out.data() + i * stride();
    // Each row gets its own xorshift seed from the frame and row. The low bit is forced on so the
    // state is never zero, since xorshift would stay stuck there.
    std::uint32_t state = mix((std::uint64_t{t} << 32) | i) | 1;
    for (std::uint32_t j = 0; j < width_; ++j) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // The grain lies in -16 to 15.
      const int grain = static_cast<int>(state & 31) - 16;
      // The gradients move 2 rows and 3 columns per frame and wrap every 256.
      const int a = static_cast<int>((i + 2 * t) & 255), b = static_cast<int>((j + 3 * t) & 255);
      auto px = [&](int v) { return static_cast<std::uint8_t>(std::clamp(v + grain, 0, 255)); };
      row[4 * j] = px((a + b) / 2);
      row[4 * j + 1] = px(a);
      row[4 * j + 2] = px(255 - b);
      row[4 * j + 3] = 0;
    }
  }
}

}  // namespace vx::codec::testing
