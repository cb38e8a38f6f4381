#pragma once
// The account form and the viewer section of the side panel, and the connect
// action behind "Підключитись". UI thread only, apart from the connect's worker.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fonts.hpp"
#include "host_panel.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/profile.hpp"
#include "vx/runtime/viewer_sessions.hpp"

namespace vx::app::ui {

// The connect button: saves the account as the form shows it, then, unless a
// viewer session's thread is still alive, starts a session on `sessions` whose
// thread first logs in when no bearer token is held (publishing the new token).
// The login is off the UI thread so a slow control plane never freezes the
// window; the order of effects stays: account saved, token stored, session
// started. The session's client carries the application's cancel switch. true
// when a session was started.
bool connect(AppState& app, const ProfileEnv& env, runtime::ViewerSessions& sessions);

void draw_account_form(AppState& app);
// The five layout modes of the remote view as one row of selectable labels.
void layout_selector(AppState& app);

// The viewer's statistics: "Перегляд … FPS …", then loss and recovery on a line of
// their own while the link reports them. The side panel's footer shows them.
std::string viewer_statistics(const runtime::SharedState& shared);
std::string link_statistics(const runtime::LinkStatistics& link);
std::vector<std::string> viewer_statistics_lines(const runtime::SharedState& shared);

// How the user takes the keyboard back from a grab.
inline constexpr const char* kReleaseChordHint = "Ctrl+Alt+Shift — повернути клавіатуру цьому ПК";
inline constexpr const char* kGrabHint =
    "Alt+Tab, Super, Alt+F4 і Print Screen ідуть на віддалений ПК, поки вигляд має фокус "
    "(на весь екран — завжди).\nCtrl+Alt+Shift — повернути клавіатуру цьому ПК.";
// actions: the connect, disconnect and send-to-host buttons'. The viewer's
// statistics and error are in the side panel's footer (draw_side_panel_footer).
void draw_viewer_section(AppState& app, const Fonts& fonts, const HostActions& actions);

}  // namespace vx::app::ui
