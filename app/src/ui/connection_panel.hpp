#pragma once
// The account form and the viewer section of the side panel, and the connect
// action behind "Підключитись". UI thread only, apart from the connect's worker.
#include <functional>
#include <memory>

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
// actions: the connect, disconnect and send-to-host buttons'.
void draw_viewer_section(AppState& app, const Fonts& fonts, const HostActions& actions);

}  // namespace vx::app::ui
