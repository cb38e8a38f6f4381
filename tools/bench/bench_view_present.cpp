// velantrix-bench view-present: the viewer's drawing of remote pictures the way the
// program does it (a picture wakes the frame loop, only changed tiles are uploaded,
// a frame where only the picture changed redraws and presents just that part)
// against drawing every picture whole. For each: the UI thread's CPU, pictures
// presented a second, and the delay from a picture's hand-over (as the decoding
// thread hands it) to its presentation; the CPU is the process's less the thread
// that makes the pictures. Needs a display (DISPLAY, e.g. Xvfb).
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bench.hpp"
#include "figures.hpp"
#include "gl_window.hpp"
#include "ui/frame_pacer.hpp"
#include "ui/frame_present.hpp"
#include "ui/remote_view.hpp"
#include "vx/codec/video_decoder.hpp"

namespace vx::bench {
namespace {

constexpr auto kRun = std::chrono::seconds(8);
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

std::atomic<bool> g_posted{false};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
void wake() {
  g_posted.store(true);
  glfwPostEmptyEvent();
}

enum class Change { whole, line, none };

// Hands over a new picture every interval: all of it changed, one line of text's
// worth (as typing looks), or nothing after the first. Records each hand-over time.
struct Feeder {
  Feeder(runtime::SharedState& s, Change c, std::chrono::microseconds i)
      : shared(s), change(c), interval(i) {}

  runtime::SharedState& shared;
  Change change;
  std::chrono::microseconds interval;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<Clock::time_point> handed;  // by serial - 1

  void run() {
    auto previous = std::make_shared<codec::DecodedFrame>();
    previous->width = kWidth;
    previous->height = kHeight;
    previous->rgba.assign(std::size_t{kWidth} * kHeight * 4, 40);
    std::uint32_t n = 0;
    auto next = Clock::now();
    while (!stop.load()) {
      if (n == 0 || change != Change::none) {
        auto picture = std::make_shared<codec::DecodedFrame>(*previous);
        if (change == Change::whole) {
          std::fill(picture->rgba.begin(), picture->rgba.end(), static_cast<std::uint8_t>(n));
        } else {
          // A glyph's cell further along a line of text each time.
          const std::uint32_t x = 100 + (n * 9) % 1600;
          for (std::uint32_t y = 500; y < 516; ++y) {
            std::fill_n(picture->rgba.begin() + (std::size_t{y} * kWidth + x) * 4, 8 * 4,
                        static_cast<std::uint8_t>(200 + n % 50));
          }
        }
        previous = picture;
        {
          std::lock_guard lock(mutex);
          handed.push_back(Clock::now());
        }
        runtime::show_picture(shared, std::move(picture));
        ++n;
      }
      next += interval;
      while (!stop.load() && Clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
};

struct Measured {
  double cpu_percent = 0;
  double presented_per_second = 0;
  double delay_p50 = 0;
  double delay_p99 = 0;
};

// partial: the program's frame loop and presentation; otherwise every picture is
// uploaded and drawn whole and the buffers swapped.
Measured measure(GlWindow& gl, Change change, bool partial) {
  app::AppState app;
  app.shared = runtime::make_shared_state();
  app.shared->picture_wake.store(&wake);
  Feeder feeder(*app.shared, change, std::chrono::microseconds(16'667));
  app::ui::RemoteView view;
  app::ui::FramePresenter presenter(gl.window);
  const app::ui::TypedKeys no_keys;
  std::vector<double> delays;
  std::uint64_t shown_serial = 0;
  std::uint64_t presented = 0;

  std::thread feeding([&] { feeder.run(); });
  // The window's share: the process less the stand-in decoder that makes pictures
  // (software OpenGL draws on threads of its own).
  const double cpu_start = process_cpu_seconds() - thread_cpu_seconds(feeding.native_handle());
  const auto began = Clock::now();
  app::ui::FramePacer pacer(began);
  while (Clock::now() - began < kRun) {
    const auto deadline = pacer.wait_until();
    const auto wait = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (wait > 0) {
      glfwWaitEventsTimeout(wait);
    } else {
      glfwPollEvents();
    }
    const auto woke = Clock::now();
    const bool picture = g_posted.exchange(false);
    const auto draw = pacer.draw_at(woke, woke < deadline && !picture, picture);
    if (draw > woke) {
      std::this_thread::sleep_until(draw);
    }
    const std::uint64_t serial = app.shared->picture_serial.load();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({260, 0});
    ImGui::SetNextWindowSize({ImGui::GetIO().DisplaySize.x - 260, ImGui::GetIO().DisplaySize.y});
    ImGui::Begin("##remote", nullptr, ImGuiWindowFlags_NoDecoration);
    view.draw(app, no_keys);
    ImGui::End();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({260, ImGui::GetIO().DisplaySize.y});
    ImGui::Begin("##panel", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("side panel");
    ImGui::End();
    ImGui::Render();
    ImDrawData& data = *ImGui::GetDrawData();
    const auto part = view.take_picture_change();
    if (partial) {
      presenter.show(presenter.plan(data, part), [&] { ImGui_ImplOpenGL3_RenderDrawData(&data); });
    } else {
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(&data);
      glfwSwapBuffers(gl.window);
    }
    const auto now = Clock::now();
    pacer.drew(now, false);
    if (serial != shown_serial && serial > 0) {
      shown_serial = serial;
      ++presented;
      std::lock_guard lock(feeder.mutex);
      if (serial <= feeder.handed.size()) {
        delays.push_back(ms(now - feeder.handed[serial - 1]));
      }
    }
  }
  glFinish();
  const double cpu =
      process_cpu_seconds() - thread_cpu_seconds(feeding.native_handle()) - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  feeder.stop.store(true);
  feeding.join();
  app.shared->picture_wake.store(nullptr);
  const Spread spread(std::move(delays));
  return {cpu / wall * 100, static_cast<double>(presented) / wall, spread.at(0.5), spread.at(0.99)};
}

int run(std::span<const std::string_view>) {
  GlWindow gl(1100, 720, "view-present");
  if (gl.window == nullptr) {
    fmt::print(stderr, "view-present: no OpenGL window (is DISPLAY set?)\n");
    return 1;
  }
  app::ui::FramePresenter probe(gl.window);
  fmt::print("1920x1080 pictures at 60/s in a 1100x720 window; partial present {}\n",
             probe.partial_present() ? "available" : "not available");
  const std::pair<const char*, Change> feeds[] = {{"whole picture changes", Change::whole},
                                                  {"one glyph changes", Change::line},
                                                  {"still (one picture)", Change::none}};
  for (const auto& [feed, change] : feeds) {
    fmt::print("{}\n", feed);
    for (const bool partial : {false, true}) {
      const Measured m = measure(gl, change, partial);
      fmt::print(
          "  {:<22}: drawing {:5.1f} % of a core, {:5.1f} pictures/s presented, hand-over to "
          "presented p50 {:.1f} ms, p99 {:.1f} ms\n",
          partial ? "changed part only" : "whole frame, swapped", m.cpu_percent,
          m.presented_per_second, m.delay_p50, m.delay_p99);
    }
  }
  return 0;
}

VX_BENCH("view-present", "view-present   CPU and delay of drawing remote pictures", run);

}  // namespace
}  // namespace vx::bench
