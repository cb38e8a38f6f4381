#include "window_mode.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vx/runtime/input_queue.hpp"
#include "window.hpp"

namespace vx::app::ui {
namespace {

// Room left for the desktop's panels and the window's frame.
constexpr int kWorkAreaMargin = 48;
// How much of a remembered window must lie on a monitor for it to be used.
constexpr int kVisibleWidth = 120;
constexpr int kVisibleHeight = 80;
// A grab the desktop refused (another program holds the keyboard, the window is
// not mapped yet) is tried again this often, not on every frame.
constexpr double kGrabRetrySeconds = 0.25;

long long overlap(const DesktopRect& a, const DesktopRect& b) {
  const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

std::vector<GLFWmonitor*> monitors() {
  int count = 0;
  GLFWmonitor** list = glfwGetMonitors(&count);
  return list != nullptr ? std::vector<GLFWmonitor*>(list, list + count)
                         : std::vector<GLFWmonitor*>{};
}

DesktopRect monitor_rect(GLFWmonitor* monitor) {
  DesktopRect rect;
  glfwGetMonitorPos(monitor, &rect.x, &rect.y);
  if (const GLFWvidmode* mode = glfwGetVideoMode(monitor); mode != nullptr) {
    rect.width = mode->width;
    rect.height = mode->height;
  }
  return rect;
}

DesktopRect work_area(GLFWmonitor* monitor) {
  DesktopRect rect;
  glfwGetMonitorWorkarea(monitor, &rect.x, &rect.y, &rect.width, &rect.height);
  return rect.width > 0 && rect.height > 0 ? rect : monitor_rect(monitor);
}

DesktopRect window_rect(GLFWwindow* window) {
  DesktopRect rect;
  glfwGetWindowPos(window, &rect.x, &rect.y);
  glfwGetWindowSize(window, &rect.width, &rect.height);
  return rect;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::size_t> monitor_under(const DesktopRect& window,
                                         std::span<const DesktopRect> monitors) {
  if (monitors.empty()) return std::nullopt;
  std::size_t best = 0;
  long long best_overlap = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (const long long o = overlap(window, monitors[i]); o > best_overlap) {
      best = i;
      best_overlap = o;
    }
  }
  if (best_overlap > 0) return best;
  // Off every monitor: the one whose centre is nearest to the window's.
  const auto centre_distance = [&](const DesktopRect& m) {
    const double dx = (m.x + m.width / 2.0) - (window.x + window.width / 2.0);
    const double dy = (m.y + m.height / 2.0) - (window.y + window.height / 2.0);
    return dx * dx + dy * dy;
  };
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (const double d = centre_distance(monitors[i]); d < nearest) {
      nearest = d;
      best = i;
    }
  }
  return best;
}

std::optional<DesktopRect> usable_placement(const WindowPlacement& saved,
                                            std::span<const DesktopRect> work_areas) {
  const DesktopRect rect{saved.x, saved.y, saved.width, saved.height};
  // The top-left part, where the title bar is, must be reachable by the pointer.
  const DesktopRect grip{saved.x, saved.y, std::min(saved.width, kVisibleWidth),
                         std::min(saved.height, kVisibleHeight)};
  const long long needed = static_cast<long long>(grip.width) * grip.height;
  long long on_screen = 0;
  for (const DesktopRect& area : work_areas) on_screen += overlap(grip, area);
  if (needed > 0 && on_screen >= needed) return rect;
  return std::nullopt;
}

DesktopRect first_placement(const DesktopRect& area, int preferred_width, int preferred_height,
                            int min_width, int min_height) {
  const int width =
      std::max(min_width, std::min(preferred_width, area.width - 2 * kWorkAreaMargin));
  const int height =
      std::max(min_height, std::min(preferred_height, area.height - 2 * kWorkAreaMargin));
  return {area.x + std::max(0, (area.width - width) / 2),
          area.y + std::max(0, (area.height - height) / 2), width, height};
}

std::string window_title(bool viewing, std::string_view host_code) {
  const std::string_view host = trimmed(host_code);
  if (!viewing || host.empty()) return "Velantrix";
  return "Velantrix — " + std::string(host);
}

bool release_chord(const TypedKeys& typed) {
  return std::ranges::any_of(typed.keys(), [](const TypedKey& key) {
    return key.action == KeyAction::press && key.held.ctrl && key.held.alt && key.held.shift;
  });
}

WindowMode::WindowMode(GLFWwindow* window)
    : window_(window), grab_(capture::open_keyboard_grab(window)) {}

WindowMode::~WindowMode() = default;

void WindowMode::restore_placement() {
  std::vector<DesktopRect> areas;
  for (GLFWmonitor* monitor : monitors()) areas.push_back(work_area(monitor));
  if (const auto saved = load_window_placement()) {
    if (const auto usable = usable_placement(*saved, areas)) {
      glfwSetWindowPos(window_, usable->x, usable->y);
      glfwSetWindowSize(window_, usable->width, usable->height);
      return;
    }
  }
  const DesktopRect now = window_rect(window_);
  const auto under = monitor_under(now, areas);
  if (!under) return;
  float sx = 1.0f;
  float sy = 1.0f;
  glfwGetWindowContentScale(window_, &sx, &sy);
  const float scale = std::clamp(std::max(sx, sy), 1.0f, 4.0f);
  const auto points = [scale](int value) { return static_cast<int>(std::lround(value * scale)); };
  const DesktopRect first =
      first_placement(areas[*under], points(kFirstWidth), points(kFirstHeight),
                      points(kMinWindowWidth), points(kMinWindowHeight));
  // Only the size: where a new window opens is the desktop's choice.
  glfwSetWindowSize(window_, first.width, first.height);
}

void WindowMode::save_placement() const {
  const DesktopRect rect = full_screen_ ? windowed_ : window_rect(window_);
  if (rect.width > 0 && rect.height > 0) {
    save_window_placement({rect.x, rect.y, rect.width, rect.height});
  }
}

void WindowMode::update(AppState& app, const TypedKeys& typed, RemoteView& view) {
  ViewWindow& mode = app.view_window;
  for (const TypedKey& key : typed.keys()) {
    if (key.action == KeyAction::press && is_local_key(key.key)) {
      mode.full_screen = !mode.full_screen;
    }
  }
  if (release_chord(typed)) {
    mode.keys_paused = true;
  }
  const bool viewing = app.shared->viewer_running.load();
  if (was_viewing_ && !viewing) {
    // The side panel holds why the session ended.
    mode.full_screen = false;
  }
  was_viewing_ = viewing;

  if (mode.full_screen != full_screen_) {
    if (mode.full_screen) {
      enter_full_screen();
      view.focus();
      mode.keys_paused = false;
    } else {
      leave_full_screen();
    }
    mode.full_screen = full_screen_;
    mode.bar_shown = false;
    mode.top_edge_since = -1.0;
  }

  if (std::string title = window_title(viewing, app.host_code_input); title != title_) {
    glfwSetWindowTitle(window_, title.c_str());
    title_ = std::move(title);
  }
  update_grab(app, view);
}

void WindowMode::enter_full_screen() {
  const auto list = monitors();
  std::vector<DesktopRect> rects;
  for (GLFWmonitor* monitor : list) rects.push_back(monitor_rect(monitor));
  windowed_ = window_rect(window_);
  const auto under = monitor_under(windowed_, rects);
  if (!under) return;
  GLFWmonitor* monitor = list[*under];
  const GLFWvidmode* video = glfwGetVideoMode(monitor);
  if (video == nullptr) return;
  // The monitor keeps its mode: the window only covers it, without a frame.
  glfwSetWindowAttrib(window_, GLFW_AUTO_ICONIFY, GLFW_FALSE);
  glfwSetWindowMonitor(window_, monitor, 0, 0, video->width, video->height, video->refreshRate);
  glfwFocusWindow(window_);
  full_screen_ = glfwGetWindowMonitor(window_) != nullptr;
}

void WindowMode::leave_full_screen() {
  glfwSetWindowMonitor(window_, nullptr, windowed_.x, windowed_.y, std::max(windowed_.width, 1),
                       std::max(windowed_.height, 1), GLFW_DONT_CARE);
  full_screen_ = false;
}

void WindowMode::update_grab(AppState& app, const RemoteView& view) {
  ViewWindow& mode = app.view_window;
  const bool viewing = app.shared->viewer_running.load();
  // The focus query is a round trip to the X server: asked only when it decides.
  const auto window_focused = [this] {
    return glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE;
  };
  const bool wanted = viewing && !mode.keys_paused &&
                      (full_screen_ || (mode.grab_in_window && view.focused() && window_focused()));
  const double now = glfwGetTime();
  if (wanted && !grab_->held() && now >= next_grab_try_) {
    if (!grab_->grab()) next_grab_try_ = now + kGrabRetrySeconds;
  } else if (!wanted && grab_->held()) {
    grab_->release();
    // A desktop key still held (Super) is no longer sent once the grab is gone:
    // everything held goes up on the host now, and what is still held comes back
    // down with the next key that goes there.
    runtime::append_input(*app.shared, release_keys(app.modifiers_sent));
  }
  mode.keyboard_grabbed = grab_->held();
}

}  // namespace vx::app::ui
