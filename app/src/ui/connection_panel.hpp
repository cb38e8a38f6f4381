#pragma once
// The account form and the viewer section of the side panel, and the connect
// action behind "Підключитись". UI thread only, apart from the connect's worker.
#include <functional>
#include <memory>

#include "fonts.hpp"
#include "host_panel.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/profile.hpp"
#include "vx/app/request_threads.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::app::ui {

// Runs a viewer session on the calling thread (the connect worker) to its end.
using RunViewer =
    std::function<void(runtime::ViewerRequest, std::shared_ptr<runtime::SharedState>)>;

// The connect button: saves the account as the form shows it, then, unless a
// viewer session already runs, claims the viewer role and starts a worker that
// logs in when no bearer token is held (publishing the new token) and then runs
// the session. The login is off the UI thread so a slow control plane never
// freezes the window; the order of effects stays: account saved, token stored,
// session started. The worker, and with it the session, is one of `threads`: the
// program clears the viewer running flag before `threads` goes, so the session
// ends within a pass and is joined. true when a session was started.
bool connect(
    AppState& app, const ProfileEnv& env, RequestThreads& threads,
    RunViewer run = [](runtime::ViewerRequest request,
                       std::shared_ptr<runtime::SharedState> shared) {
      runtime::run_viewer_session(std::move(request), std::move(shared));
    });

void draw_account_form(AppState& app);
// actions: the connect button's and the send-to-host button's.
void draw_viewer_section(AppState& app, const Fonts& fonts, const HostActions& actions);

}  // namespace vx::app::ui
