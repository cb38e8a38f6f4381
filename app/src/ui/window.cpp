/*
 * Owns the GLFW window, its OpenGL context and the ImGui context, and runs the paced frame loop.
 * open builds them in order and sets a ready flag after each step, so the destructor undoes only
 * what was made, in reverse order. The GLFW callbacks find the Window through the window's user
 * pointer. During event polling they fill the dropped files and typed keys and invalidate the
 * presenter. run waits for input, a posted picture or the pacer's deadline, and builds one ImGui
 * frame around the caller's function. It then hands the draw data, with the changed picture part,
 * to the presenter.
 */
#include "window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "frame_pacer.hpp"
#include "present_trace.hpp"
#include "vx/core/path_text.hpp"

namespace vx::app::ui {
namespace {

constexpr int kWidth = 1100;
constexpr int kHeight = 720;
// Raised by wake_for_picture on any thread, taken by the frame loop.
std::atomic<bool> g_picture_posted{false};

// GLFW reports failures through a callback; the newest description explains
// the failed call that follows it.
std::mutex g_error_mutex;
std::string g_last_error;

// Kept under a lock because wake_for_picture calls glfwPostEmptyEvent from other threads, and an
// error there would land here.
void remember_error(int, const char* description) {
  std::lock_guard lock(g_error_mutex);
  g_last_error = description != nullptr ? description : "unknown GLFW error";
}

std::string last_error(const char* fallback) {
  std::lock_guard lock(g_error_mutex);
  return g_last_error.empty() ? std::string(fallback) : g_last_error;
}

float monitor_scale(GLFWwindow* window) {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  // Takes the larger axis, held between 1 and 4: a scale of 1.5 x 1.25 gives 1.5, and 0.8 gives 1.
  return std::clamp(std::max(x, y), 1.0f, 4.0f);
}

}  // namespace

Result<std::unique_ptr<Window>> Window::open() {
  std::unique_ptr<Window> w(new Window());
  // Installed before glfwInit so that an init failure is described too.
  glfwSetErrorCallback(&remember_error);
  if (glfwInit() != GLFW_TRUE) {
    return fail(last_error("cannot initialise GLFW"));
  }
  w->glfw_ready_ = true;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Velantrix");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Velantrix");
  w->window_ = glfwCreateWindow(kWidth, kHeight, "Velantrix", nullptr, nullptr);
  if (w->window_ == nullptr) {
    return fail(last_error("cannot create the window"));
  }
  // Shown by now, and the only such window of this thread: the toolkit's helper
  // windows stay hidden.
  w->dialog_owner_ = capture::top_window_of_this_thread();
  w->scale_ = monitor_scale(w->window_);
  // The minimum is given in points: at scale 1.5, 800 x 520 becomes 1200 x 780 pixels.
  glfwSetWindowSizeLimits(w->window_, static_cast<int>(kMinWindowWidth * w->scale_),
                          static_cast<int>(kMinWindowHeight * w->scale_), GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  // The static callbacks below use this pointer to find the Window again; none of them acts
  // without it.
  glfwSetWindowUserPointer(w->window_, w.get());
  glfwSetDropCallback(w->window_, &Window::on_drop);
  glfwMakeContextCurrent(w->window_);
  glfwSwapInterval(0);  // paced by the frame loop, not by the display

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  w->imgui_ready_ = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no window geometry or UI memory between runs
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui::GetStyle().ScaleAllSizes(w->scale_);
  auto fonts = load_fonts(w->scale_);
  if (!fonts) {
    return std::unexpected(fonts.error());
  }
  w->fonts_ = *fonts;
  w->glfw_backend_ready_ = ImGui_ImplGlfw_InitForOpenGL(w->window_, true);
  if (w->glfw_backend_ready_) {
    // Set after the toolkit's handler so ours sees every key it sees, in order.
    w->toolkit_on_key_ = glfwSetKeyCallback(w->window_, &Window::on_key);
  }
  // OpenGL setup is tried only when the GLFW backend came up; either failure ends open with the
  // same text.
  w->gl_backend_ready_ = w->glfw_backend_ready_ && ImGui_ImplOpenGL3_Init("#version 130");
  if (!w->gl_backend_ready_) {
    return fail("cannot set up OpenGL 3 rendering");
  }
  w->presenter_ = std::make_unique<FramePresenter>(w->window_);
  glfwSetWindowRefreshCallback(w->window_, &Window::on_refresh);
  return w;
}

void Window::on_drop(GLFWwindow* window, int count, const char** paths) {
  auto* self = static_cast<Window*>(glfwGetWindowUserPointer(window));
  if (self == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    // GLFW hands out UTF-8, whatever the system's own form of names.
    self->dropped_.push_back(vx::path_from_utf8(paths[i]));
  }
}

void Window::on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  auto* self = static_cast<Window*>(glfwGetWindowUserPointer(window));
  if (self == nullptr) {
    return;
  }
  if (self->toolkit_on_key_ != nullptr) {
    self->toolkit_on_key_(window, key, scancode, action, mods);
  }
  self->typed_keys_.record(key, action);
}

std::vector<std::filesystem::path> Window::take_dropped() { return std::exchange(dropped_, {}); }

Window::~Window() {
  if (gl_backend_ready_) {
    ImGui_ImplOpenGL3_Shutdown();
  }
  if (glfw_backend_ready_) {
    ImGui_ImplGlfw_Shutdown();
  }
  if (imgui_ready_) {
    ImGui::DestroyContext();
  }
  if (window_ != nullptr) {
    glfwDestroyWindow(window_);
  }
  if (glfw_ready_) {
    glfwTerminate();
  }
}

void Window::hide() { glfwHideWindow(window_); }

void Window::picture_changed(ScreenRect part) {
  if (!picture_part_) {
    picture_part_ = part;
    return;
  }
  ScreenRect& u = *picture_part_;
  // Grows the pending part to the bounding box of both: (0,0,10,10) and (20,5,30,8) give
  // (0,0,30,10).
  u = {std::min(u.x0, part.x0), std::min(u.y0, part.y0), std::max(u.x1, part.x1),
       std::max(u.y1, part.y1)};
}

void Window::on_refresh(GLFWwindow* window) {
  auto* self = static_cast<Window*>(glfwGetWindowUserPointer(window));
  if (self != nullptr && self->presenter_) {
    self->presenter_->invalidate();
  }
}

void Window::wake_for_picture() {
  // The release store pairs with the acq_rel exchange in run. The empty event wakes a blocked
  // glfwWaitEventsTimeout, so the loop sees the flag without waiting out its timeout.
  g_picture_posted.store(true, std::memory_order_release);
  PresentTrace::posted();
  glfwPostEmptyEvent();
}

void Window::run(const std::function<bool()>& frame) {
  using Clock = FramePacer::Clock;
  FramePacer pacer(Clock::now());
  while (glfwWindowShouldClose(window_) == GLFW_FALSE) {
    const auto deadline = pacer.wait_until();
    // Seconds left until the pacer's deadline; when none are left, events are only polled, without
    // blocking.
    const auto wait = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (wait > 0) {
      glfwWaitEventsTimeout(wait);
    } else {
      glfwPollEvents();
    }
    const auto woke = Clock::now();
    // The exchange clears the flag as it reads it, so however many posts came, one frame answers
    // them.
    bool picture = g_picture_posted.exchange(false, std::memory_order_acq_rel);
    if (picture) {
      PresentTrace::woke();
    }
    // Tells the pacer whether events woke the loop before the deadline without a picture, and
    // whether a picture is due.
    auto draw = pacer.draw_at(woke, woke < deadline && !picture, picture);
    // An input frame is held to the display rate; a picture that arrives meanwhile
    // is drawn without waiting out the rest of the hold.
    for (auto now = woke; draw > now; now = Clock::now()) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(draw - now).count());
      if (!picture && g_picture_posted.exchange(false, std::memory_order_acq_rel)) {
        picture = true;
        PresentTrace::woke();
        draw = std::min(draw, pacer.draw_at(Clock::now(), false, true));
      }
    }

    PresentTrace::begun();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    // frame's result tells the pacer whether something changed, which decides how soon the next
    // frame comes.
    pacer.drew(Clock::now(), frame());
    // Cleared right after frame runs, so keys no frame code took are dropped, and the next frame
    // starts from the modifiers held now.
    typed_keys_.next_frame();
    ImGui::Render();
    ImDrawData& data = *ImGui::GetDrawData();
    // The picture part is handed over and reset, so the next frame collects its own.
    const auto plan = presenter_->plan(data, std::exchange(picture_part_, std::nullopt));
    presenter_->show(plan, [&] { ImGui_ImplOpenGL3_RenderDrawData(&data); });
    PresentTrace::presented();
  }
  PresentTrace::report();
}

}  // namespace vx::app::ui
