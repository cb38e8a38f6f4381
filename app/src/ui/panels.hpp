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
// typed: the window's keys of this frame, for it. In full screen the view takes
// the whole window and a bar at the top edge replaces the side panel.
void draw_main_window(AppState& app, const Fonts& fonts, float scale, const HostActions& actions,
                      RemoteView& remote, const TypedKeys& typed);

// The side panel's rows, top to bottom, into the current window: the rows that
// scroll when the window is too low for them, then the footer that never does
// (the viewer's statistics and session key, its error as the user reads it, and the
// status line).
void draw_side_panel_contents(AppState& app, const Fonts& fonts, float scale,
                              const HostActions& actions);
// The side panel as the window shows it, into the current window: the rows in a
// region of their own that scrolls when needed, the footer below at the bottom.
void draw_side_panel(AppState& app, const Fonts& fonts, float scale, const HostActions& actions);
void draw_side_panel_rows(AppState& app, const Fonts& fonts, const HostActions& actions);
void draw_side_panel_footer(AppState& app, const Fonts& fonts, float scale);

}  // namespace vx::app::ui
