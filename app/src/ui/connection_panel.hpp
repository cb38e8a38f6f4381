#pragma once
// The account form and the viewer section of the side panel. UI thread only.
#include "fonts.hpp"
#include "vx/app/app_state.hpp"

namespace vx::app::ui {

// Server, e-mail and password fields, drawn under the subtitle.
void draw_account_form(AppState& app, const Fonts& fonts);
// Heading, connect form, layout, pan, viewer statistics, send-to-host, viewer
// error: drawn after the host's sessions and before the status line.
void draw_connection_panel(AppState& app, const Fonts& fonts, float scale);

}  // namespace vx::app::ui
