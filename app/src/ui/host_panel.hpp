#pragma once
// This PC as a host: its code and password, the host loop's statistics, the
// quality preset, the viewers asking to connect and the ones it trusts. Reads
// SharedState (copies under each lock, atomics) and AppState; UI thread only.
#include <functional>
#include <string>

#include "fonts.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/request_threads.hpp"

namespace vx::app::ui {

// What the panel's buttons start. Each gets copies of everything it needs.
struct HostActions {
  // client: base = the server field, no bearer token, this PC's device token.
  std::function<void(ControlPlaneClient client, std::string session_id, bool remember)> accept;
  std::function<void(ControlPlaneClient client, std::string viewer_user_id)> forget;
  // Open the file picker for the host's viewer, or for the viewer session's host.
  std::function<void()> send_file;
  std::function<void()> send_file_to_host;
  // The viewer section's "Підключитись" and "Від'єднатись", and whether no viewer
  // session's thread is alive (connect is offered only then; empty: while the
  // viewer running flag is clear).
  std::function<void(AppState&)> connect;
  std::function<void()> disconnect;
  std::function<bool()> viewer_idle;
};

// Accept and Forget, each one request on a thread of `threads` with the copies it
// was given; their results show only through the next heartbeat.
HostActions request_actions(RequestThreads& threads);

// Heading, code, password, statistics, codec, quality row, host error.
void draw_host_section(AppState& app, const Fonts& fonts);
// Incoming sessions, trusted viewers, file status, the send-to-viewer button.
void draw_incoming_sessions(AppState& app, const HostActions& actions);

}  // namespace vx::app::ui
