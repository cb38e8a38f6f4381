// velantrix-bench view-upload: the UI thread's CPU time per frame for the remote
// view, uploading each picture once against uploading on every frame, with 1080p
// pictures arriving at a video rate below the frame rate. Needs a display
// (DISPLAY, e.g. Xvfb).
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bench.hpp"
#include "figures.hpp"
#include "gl_window.hpp"
#include "ui/remote_view.hpp"
#include "vx/codec/video_decoder.hpp"

namespace vx::bench {
namespace {

constexpr int kFrames = 600;  // 10 s at 60 frames per second
// This is 1/60 s in whole microseconds. measure() adds it to an absolute deadline each frame.
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

// Stores a new 1920 x 1080 picture every interval until stopped; a still desktop
// (no new pictures) is one picture and a long wait.
void feed_pictures(runtime::SharedState& shared, const std::atomic<bool>& stop,
                   std::chrono::microseconds interval) {
  // shade is a uint8_t, so it wraps after 256 pictures. Each picture's bytes still differ from the
  // one before.
  std::uint8_t shade = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop.load()) {
    auto picture = std::make_shared<codec::DecodedFrame>();
    picture->width = 1920;
    picture->height = 1080;
    // 1920 × 1080 × 4 = 8,294,400 bytes, all set to one value. That is enough to make every upload
    // carry a full picture.
    picture->rgba.assign(std::size_t{1920} * 1080 * 4, shade++);
    shared.latest_picture.store(std::move(picture));
    // The serial goes up only after the new picture has been stored.
    shared.picture_serial.fetch_add(1, std::memory_order_release);
    // The deadline advances from the previous deadline rather than from now, so time spent
    // building the picture does not stretch the interval.
    next += interval;
    while (!stop.load() && std::chrono::steady_clock::now() < next) {
      // The wait is cut into 5 ms sleeps that each check stop. Even with the still-desktop
      // interval of one hour, the feeder ends within about 5 ms of being told to.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

struct Measured {
  double cpu_ms_per_frame = 0;
  std::uint64_t uploads = 0;
  double frames_per_second = 0;
};

// Each call builds a fresh AppState and shared state, a new feeder thread and a RemoteView using
// the given rule, so no uploads or pictures carry over between measurements. thread_cpu_seconds()
// is read on this thread only, so the feeder's picture building is left out.
Measured measure(GlWindow& gl, app::ui::UploadRule rule, std::chrono::microseconds interval) {
  app::AppState app;
  app.shared = runtime::make_shared_state();
  std::atomic<bool> stop{false};
  std::thread feeder(feed_pictures, std::ref(*app.shared), std::cref(stop), interval);
  app::ui::RemoteView view(rule);
  const app::ui::TypedKeys no_keys;
  const double start = thread_cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  auto next = began;
  // Frames are paced by absolute deadlines 16,667 µs apart. After a slow frame, sleep_until
  // returns at once and later frames catch up, so 600 frames take close to 10 s unless drawing
  // cannot keep up.
  for (int i = 0; i < kFrames; ++i) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##remote", nullptr, ImGuiWindowFlags_NoDecoration);
    view.draw(app, no_keys);
    ImGui::End();
    ImGui::Render();
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(gl.window);
    next += kFrameInterval;
    std::this_thread::sleep_until(next);
  }
  // Queued GL work is finished before the clocks are read, so it counts inside the measured span.
  glFinish();
  // The figure is milliseconds per frame: for example, 1.2 s of CPU over 600 frames gives 2
  // ms/frame.
  const double spent = (thread_cpu_seconds() - start) * 1e3;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The feeder is stopped only after both clocks are read, so joining it is not counted.
  stop.store(true);
  feeder.join();
  return {spent / kFrames, view.uploads(), kFrames / wall};
}

int run(std::span<const std::string_view>) {
  GlWindow gl(1600, 900, "view-upload");
  if (gl.window == nullptr) {
    fmt::print(stderr, "view-upload: no OpenGL window (is DISPLAY set?)\n");
    return 1;
  }
  using std::chrono::microseconds;
  // 3,600,000,000 µs is one hour, far longer than a run. The feeder therefore stores only its
  // first picture.
  const std::pair<const char*, microseconds> feeds[] = {
      {"30 pictures/s", microseconds(33'333)}, {"still desktop", microseconds(3'600'000'000)}};
  for (const auto& [feed, interval] : feeds) {
    fmt::print("{} UI frames aimed at 60/s, 1920x1080, {}\n", kFrames, feed);
    for (const auto& [name, rule] : {std::pair{"every frame", app::ui::UploadRule::every_frame},
                                     std::pair{"when newer", app::ui::UploadRule::when_newer}}) {
      const Measured m = measure(gl, rule, interval);
      // Percent of a core is ms/frame × frames/s / 10. For example, 2 ms/frame at 60 frames/s
      // gives 120 ms per second, which is 12 %.
      fmt::print(
          "  upload {:<11}: UI thread CPU {:6.2f} ms/frame, {:5.1f} % of a core at {:.0f} "
          "frames/s, {} uploads\n",
          name, m.cpu_ms_per_frame, m.cpu_ms_per_frame * m.frames_per_second / 10,
          m.frames_per_second, m.uploads);
    }
  }
  return 0;
}

VX_BENCH("view-upload", "view-upload    UI thread CPU of the remote view's picture upload", run);

}  // namespace
}  // namespace vx::bench
