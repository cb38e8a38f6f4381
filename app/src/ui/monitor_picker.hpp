#pragma once
// The viewer section's choice among the host's monitors, shown once the host has
// named them: one entry per monitor, and "усі монітори" for the whole desktop
// where the host can show it. UI thread only.
#include <string>

#include "vx/app/app_state.hpp"

namespace vx::app::ui {

// A monitor's entry: "1 HDMI-1 1920×1080", "(основний)" after the primary one.
std::string monitor_label(std::size_t index, const runtime::RemoteOutput& output);

void monitor_row(AppState& app);

}  // namespace vx::app::ui
