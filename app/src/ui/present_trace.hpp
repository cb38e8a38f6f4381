#pragma once
// Where a remote picture's time goes between the decoding thread handing it over
// and the window presenting it. For the benches: with VX_TRACE_PRESENT=1 in the
// environment each stage's p50/p99 goes to stderr every few seconds and when the
// window closes; otherwise every mark is a single relaxed load.
//
// posted() may be called on any thread; everything else on the UI thread.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::ui {

class PresentTrace {
 public:
  using Clock = std::chrono::steady_clock;

  static bool enabled();

  // A picture was published and the frame loop told.
  static void posted();
  // The frame loop saw the picture, is about to build the frame, the texture holds
  // it, the frame is on its way to the screen.
  static void woke();
  static void begun();
  static void uploaded();
  static void presented();
  // Prints what was gathered (if anything): the window is closing.
  static void report();

  // The stages, in order, and what each lasted (ms) for one picture.
  static constexpr int kStages = 5;
  static const char* stage_name(int stage);
  static std::string summary(const std::vector<std::vector<double>>& stages);
};

}  // namespace vx::app::ui
