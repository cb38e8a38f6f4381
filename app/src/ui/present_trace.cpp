/*
 * Times each remote picture through five stages, only when VX_TRACE_PRESENT enables it. posted()
 * parks the earliest unclaimed post time in an atomic. woke() claims that time into the UI
 * thread's single pending Picture. begun() and uploaded() then stamp it, in that order.
 * presented() appends per-stage milliseconds to g_stages and clears the picture, also dropping one
 * that was never uploaded. report() prints each stage's p50/p99 to stderr; presented() calls it
 * once five seconds have passed since the last report.
 */
#include "present_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx::app::ui {
namespace {

using Clock = PresentTrace::Clock;

constexpr auto kReportEvery = std::chrono::seconds(5);

bool read_enabled() {
  const char* value = std::getenv("VX_TRACE_PRESENT");
  // Unset, empty or "0" disables tracing; any other value enables it.
  return value != nullptr && std::strcmp(value, "0") != 0 && value[0] != '\0';
}

// Read once during static initialisation, so changing the variable later has no effect.
const bool g_enabled = read_enabled();

// The earliest post the frame loop has not taken yet (0: none); the one a viewer
// waits longest for.
std::atomic<Clock::rep> g_posted{0};

// UI thread only.
struct Picture {
  Clock::time_point posted;
  std::optional<Clock::time_point> woke;
  std::optional<Clock::time_point> begun;
  std::optional<Clock::time_point> uploaded;
};
std::optional<Picture> g_picture;
std::vector<std::vector<double>> g_stages(PresentTrace::kStages);
Clock::time_point g_last_report = Clock::now();

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  // Truncating rank: 101 values at p 0.99 pick index 99. The vector is taken by value, so
  // nth_element's reordering never touches g_stages.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

bool PresentTrace::enabled() { return g_enabled; }

void PresentTrace::posted() {
  if (!g_enabled) {
    return;
  }
  // Succeeds only while the slot is 0, so several posts before the loop wakes keep the earliest
  // time.
  Clock::rep none = 0;
  g_posted.compare_exchange_strong(none, Clock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
}

void PresentTrace::woke() {
  if (!g_enabled) {
    return;
  }
  const auto at = Clock::now();
  // Clearing the slot lets the next post start a fresh measurement even when this one is
  // discarded.
  const Clock::rep posted = g_posted.exchange(0, std::memory_order_relaxed);
  if (posted == 0 || g_picture) {
    return;  // a picture already waiting to be drawn keeps its own post time
  }
  g_picture = Picture{Clock::time_point(Clock::duration(posted)), at, {}, {}};
}

void PresentTrace::begun() {
  // Only the first begun() after waking counts; later frames built while the same picture is
  // pending don't move it.
  if (g_enabled && g_picture && !g_picture->begun) {
    g_picture->begun = Clock::now();
  }
}

void PresentTrace::uploaded() {
  // Without a begun stamp the upload is ignored, and presented() will then drop the picture
  // untimed.
  if (g_enabled && g_picture && g_picture->begun) {
    g_picture->uploaded = Clock::now();
  }
}

void PresentTrace::presented() {
  if (!g_enabled || !g_picture) {
    return;
  }
  if (!g_picture->uploaded) {
    g_picture.reset();  // a frame that showed no picture (none is in view) times nothing
    return;
  }
  const auto at = Clock::now();
  const Picture& p = *g_picture;
  // The four stage durations add up to the fifth, the total from post to presentation.
  g_stages[0].push_back(ms(p.posted, *p.woke));
  g_stages[1].push_back(ms(*p.woke, *p.begun));
  g_stages[2].push_back(ms(*p.begun, *p.uploaded));
  g_stages[3].push_back(ms(*p.uploaded, at));
  g_stages[4].push_back(ms(p.posted, at));
  g_picture.reset();
  if (at - g_last_report >= kReportEvery) {
    g_last_report = at;
    report();
  }
}

void PresentTrace::report() {
  if (!g_enabled || g_stages[0].empty()) {
    return;
  }
  fmt::print(stderr, "{}\n", summary(g_stages));
  std::fflush(stderr);
}

const char* PresentTrace::stage_name(int stage) {
  static constexpr std::array<const char*, kStages> kNames{
      "posted->woke", "woke->begun", "begun->uploaded", "uploaded->presented", "total"};
  // A stage outside 0..kStages-1 gets an empty name.
  return stage >= 0 && stage < kStages ? kNames[static_cast<std::size_t>(stage)] : "";
}

std::string PresentTrace::summary(const std::vector<std::vector<double>>& stages) {
  std::string out =
      fmt::format("present: {} pictures, ms p50/p99:", stages.empty() ? 0 : stages.front().size());
  // Stops at the shorter of kStages and the given vector, so a short input prints fewer stages.
  for (int i = 0; i < kStages && i < static_cast<int>(stages.size()); ++i) {
    const auto& values = stages[static_cast<std::size_t>(i)];
    out += fmt::format(" {} {:.1f}/{:.1f}", stage_name(i), percentile(values, 0.5),
                       percentile(values, 0.99));
  }
  return out;
}

}  // namespace vx::app::ui
