#pragma once
// The main window's contents, rebuilt every frame from AppState and SharedState on
// the UI thread. Values from SharedState are copied (or read as atomics) just
// before they are drawn; no lock is held while drawing.
#include "fonts.hpp"
#include "host_panel.hpp"
#include "remote_view.hpp"
#include "vx/app/app_state.hpp"

namespace vx::app::ui {

// scale: the display's content scale, for sizes given in points.
// remote: the central panel's view, which owns a texture of the window's context;
// typed: the window's keys of this frame, for it.
void draw_main_window(AppState& app, const Fonts& fonts, float scale, const HostActions& actions,
                      RemoteView& remote, const TypedKeys& typed);

// The side panel's rows, top to bottom, into the current window.
void draw_side_panel_contents(AppState& app, const Fonts& fonts, float scale,
                              const HostActions& actions);

}  // namespace vx::app::ui
