#include "frame_present.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

namespace vx::app::ui {
namespace {

void mix(std::size_t& value, std::size_t part) {
  value ^= part + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2);
}

template <typename T>
std::size_t bytes_hash(const T* data, std::size_t count) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(data), count * sizeof(T)));
}

}  // namespace

std::size_t draw_fingerprint(const ImDrawData& data) {
  std::size_t value = 0;
  mix(value, std::hash<float>{}(data.DisplaySize.x));
  mix(value, std::hash<float>{}(data.DisplaySize.y));
  mix(value, std::hash<float>{}(data.FramebufferScale.x));
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    mix(value, bytes_hash(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size)));
    mix(value, bytes_hash(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size)));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      mix(value, bytes_hash(&cmd.ClipRect, 1));
      mix(value, std::hash<const void*>{}(reinterpret_cast<const void*>(cmd.TextureId)));
      mix(value,
          (std::size_t{cmd.ElemCount} << 32) ^ cmd.IdxOffset ^ (std::size_t{cmd.VtxOffset} << 20));
      mix(value, cmd.UserCallback != nullptr);
    }
  }
  return value;
}

void clip_draw_data(ImDrawData& data, ScreenRect part) {
  for (int i = 0; i < data.CmdListsCount; ++i) {
    for (ImDrawCmd& cmd : data.CmdLists[i]->CmdBuffer) {
      ImVec4& c = cmd.ClipRect;
      c.x = std::max(c.x, part.x0);
      c.y = std::max(c.y, part.y0);
      c.z = std::min(c.z, part.x1);
      c.w = std::min(c.w, part.y1);
    }
  }
}

FramePresenter::FramePresenter(GLFWwindow* window) : window_(window) {
  // Looked up by name, so that no windowing system's headers are needed here.
  if (glfwExtensionSupported("GLX_MESA_copy_sub_buffer") == GLFW_TRUE) {
    auto current_display =
        reinterpret_cast<void* (*)()>(glfwGetProcAddress("glXGetCurrentDisplay"));
    auto current_drawable =
        reinterpret_cast<unsigned long (*)()>(glfwGetProcAddress("glXGetCurrentDrawable"));
    auto copy = reinterpret_cast<CopySubBuffer>(glfwGetProcAddress("glXCopySubBufferMESA"));
    if (current_display != nullptr && current_drawable != nullptr && copy != nullptr) {
      display_ = current_display();
      drawable_ = current_drawable();
      if (display_ != nullptr && drawable_ != 0) {
        copy_ = copy;
      }
    }
  }
}

FramePresenter::Plan FramePresenter::plan(ImDrawData& data, std::optional<ScreenRect> picture) {
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  const std::size_t now = draw_fingerprint(data);
  const bool same = valid_ && now == last_ && width == width_ && height == height_;
  last_ = now;
  width_ = width;
  height_ = height;
  valid_ = true;
  if (same && !picture) {
    return Plan::skip;
  }
  if (!same || copy_ == nullptr) {
    return Plan::whole;
  }
  if (picture->x1 <= picture->x0 || picture->y1 <= picture->y0) {
    return Plan::skip;  // the change is outside what the view shows
  }
  // Whole framebuffer pixels around the part; one more on each side for the
  // filtering of a scaled picture.
  const float sx = data.FramebufferScale.x;
  const float sy = data.FramebufferScale.y;
  const float ox = data.DisplayPos.x;
  const float oy = data.DisplayPos.y;
  const int x0 = std::max(0, static_cast<int>(std::floor((picture->x0 - ox) * sx)) - 1);
  const int y0 = std::max(0, static_cast<int>(std::floor((picture->y0 - oy) * sy)) - 1);
  const int x1 = std::min(width, static_cast<int>(std::ceil((picture->x1 - ox) * sx)) + 1);
  const int y1 = std::min(height, static_cast<int>(std::ceil((picture->y1 - oy) * sy)) + 1);
  if (x1 <= x0 || y1 <= y0) {
    return Plan::skip;
  }
  part_x_ = x0;
  part_y_ = height - y1;
  part_w_ = x1 - x0;
  part_h_ = y1 - y0;
  clip_draw_data(data, {ox + static_cast<float>(x0) / sx, oy + static_cast<float>(y0) / sy,
                        ox + static_cast<float>(x1) / sx, oy + static_cast<float>(y1) / sy});
  return Plan::part;
}

void FramePresenter::begin(Plan plan) {
  glViewport(0, 0, width_, height_);
  glClearColor(0.10f, 0.10f, 0.12f, 1.0f);
  if (plan == Plan::part) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(part_x_, part_y_, part_w_, part_h_);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  } else {
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

void FramePresenter::end(Plan plan) {
  // A part is copied to the front alone; the rest of the front keeps the last whole
  // frame, and the part itself was drawn afresh, so what the back buffer holds
  // elsewhere never shows. A whole frame is swapped: the swap is what follows a
  // resize of the window, and a copy sized before the driver saw the new size is
  // refused by the X server.
  if (plan == Plan::part && copy_ != nullptr) {
    copy_(display_, drawable_, part_x_, part_y_, part_w_, part_h_);
    return;
  }
  glfwSwapBuffers(window_);
}

}  // namespace vx::app::ui
