/*
 * Shows the host's monitors as radio buttons and records a click as a request. A click only stores
 * the index in `wanted`. The highlighted button follows `shown`, so the highlight moves only when
 * `shown` itself changes.
 */
#include "monitor_picker.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "widgets.hpp"

namespace vx::app::ui {

std::string monitor_label(std::size_t index, const runtime::RemoteOutput& output) {
  // The number is one-based: output 0 named "HDMI-1" at 1920×1080 gives "1 HDMI-1 1920×1080". An
  // empty name also drops its trailing space.
  return fmt::format("{} {}{}{}×{}{}", index + 1, output.name, output.name.empty() ? "" : " ",
                     output.width, output.height, output.primary ? " (основний)" : "");
}

void monitor_row(AppState& app) {
  runtime::RemoteScreen& screen = app.shared->remote_screen;
  const auto outputs = screen.outputs.load();
  // One monitor leaves nothing to choose.
  if (outputs.size() < 2) {
    return;
  }
  label("Монітор");
  const std::uint32_t shown = screen.shown.load(std::memory_order_relaxed);
  const auto pick = [&](std::uint32_t index, const std::string& text) {
    if (ImGui::RadioButton(text.c_str(), shown == index)) {
      screen.wanted.store(index, std::memory_order_relaxed);
    }
  };
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    pick(static_cast<std::uint32_t>(i), monitor_label(i, outputs[i]));
  }
  if (screen.whole_desktop_offered.load(std::memory_order_relaxed)) {
    pick(runtime::kRemoteWholeDesktop, "усі монітори");
  }
}

}  // namespace vx::app::ui
