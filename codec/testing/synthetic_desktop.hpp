#pragma once
// Deterministic desktop-like BGRA pictures for codec tests and benchmarks: a wallpaper
// with a taskbar and windows full of text-like glyphs, in five kinds of motion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vx::codec::testing {

enum class Content {
  Static,  // nothing changes
  Typing,  // a line of text grows by one glyph per frame, with a blinking caret
  Window,  // a text window slides across the wallpaper
  Scroll,  // a full-screen page of text scrolls up
  Noise,   // full-screen video-like motion: moving gradients plus grain
};

std::optional<Content> parse_content(std::string_view name);
std::string_view content_name(Content content);

class SyntheticDesktop {
 public:
  SyntheticDesktop(std::uint32_t width, std::uint32_t height, Content content);

  std::size_t stride() const { return std::size_t{width_} * 4; }
  std::size_t frame_bytes() const { return stride() * height_; }

  // Draws frame `index` into `out` (frame_bytes() long); X bytes are 0 as captured.
  void render(std::uint64_t index, std::span<std::uint8_t> out) const;

 private:
  void render_typing(std::uint64_t index, std::span<std::uint8_t> out) const;
  void render_window(std::uint64_t index, std::span<std::uint8_t> out) const;
  void render_scroll(std::uint64_t index, std::span<std::uint8_t> out) const;
  void render_noise(std::uint64_t index, std::span<std::uint8_t> out) const;

  std::uint32_t width_;
  std::uint32_t height_;
  Content content_;
  std::vector<std::uint8_t> desktop_;  // wallpaper, taskbar and a text window
  std::vector<std::uint8_t> window_;   // the sliding window, stride window_w_ * 4
  std::uint32_t window_w_ = 0;
  std::uint32_t window_h_ = 0;
  std::vector<std::uint8_t> page_;  // the scrolling page, twice the screen's height
};

}  // namespace vx::codec::testing
