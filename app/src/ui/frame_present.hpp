#pragma once
// How a built frame reaches the screen with the least drawing: software OpenGL
// pays for every pixel it touches, so a frame that looks like the one before is
// not drawn at all, and a frame in which only the remote picture changed redraws
// and presents just the changed part of it where the platform can present a part
// (GLX_MESA_copy_sub_buffer); everything else is drawn whole.
//
// UI thread only, with the window's context current.
#include <cstddef>
#include <optional>

struct GLFWwindow;
struct ImDrawData;

namespace vx::app::ui {

// A rectangle of the window in points, left/top inclusive, right/bottom exclusive.
struct ScreenRect {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
};

// What the toolkit will draw (its geometry, clipping and textures, not the
// textures' contents): two frames with one fingerprint look alike unless a texture
// changed.
std::size_t draw_fingerprint(const ImDrawData& data);

// Cuts every draw command's clipping to `part`, so that drawing touches only it.
void clip_draw_data(ImDrawData& data, ScreenRect part);

class FramePresenter {
 public:
  explicit FramePresenter(GLFWwindow* window);

  enum class Plan { skip, part, whole };

  // After the toolkit's render step: what to draw of this frame. picture: the part
  // of the window where the remote picture changed, if it did.
  Plan plan(ImDrawData& data, std::optional<ScreenRect> picture);
  // Draws the frame as planned (the caller's draw does the toolkit's rendering) and
  // presents it.
  template <typename Draw>
  void show(Plan plan, Draw&& draw) {
    if (plan == Plan::skip) {
      return;
    }
    begin(plan);
    draw();
    end(plan);
  }
  // The window's contents were lost (exposed, resized): the next frame is whole.
  void invalidate() { valid_ = false; }
  bool partial_present() const { return copy_ != nullptr; }

 private:
  void begin(Plan plan);
  void end(Plan plan);

  GLFWwindow* window_;
  using CopySubBuffer = void (*)(void*, unsigned long, int, int, int, int);
  CopySubBuffer copy_ = nullptr;
  void* display_ = nullptr;
  unsigned long drawable_ = 0;
  std::size_t last_ = 0;
  bool valid_ = false;
  int width_ = 0;  // framebuffer pixels
  int height_ = 0;
  // The part being drawn, framebuffer pixels from the bottom left.
  int part_x_ = 0;
  int part_y_ = 0;
  int part_w_ = 0;
  int part_h_ = 0;
};

}  // namespace vx::app::ui
