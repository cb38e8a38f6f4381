/*
 * Draws this PC's host side and the lists of incoming sessions and trusted viewers. Each frame it
 * reads SharedState values and atomics, and it writes back only the quality preset and the
 * end-to-end-only flag. Accept and Forget go through HostActions: the request_actions versions run
 * each request on a RequestThreads thread, with a ControlPlaneClient built from AppState. The file
 * and connect actions come back empty from request_actions and are filled in by the frame loop.
 * Pressing Accept, Forget or the send button does nothing while its action is empty.
 */
#include "host_panel.hpp"

#include <fmt/format.h>

#include "file_sending.hpp"
#include "session_key.hpp"
#include "vx/control/signalling.hpp"
#include "widgets.hpp"

namespace vx::app::ui {
namespace {

// Session and user ids are cut to this many leading characters.
constexpr std::size_t kShortId = 8;

// Any path kind other than Direct or Relay shows the placeholder.
std::string_view path_label(runtime::PathKind kind) {
  switch (kind) {
    case runtime::PathKind::Direct:
      return "P2P";
    case runtime::PathKind::Relay:
      return "TURN";
    default:
      return kPlaceholder;
  }
}

void statistics_line(const runtime::SharedState& shared) {
  // Each value is a separate relaxed read, so one line may mix figures from slightly different
  // moments.
  label(fmt::format("Захват {} FPS   NAL {} B   звук {}   шлях {}",
                    shared.host_fps.load(std::memory_order_relaxed),
                    shared.last_frame_size.load(std::memory_order_relaxed),
                    shared.host_audio.load(std::memory_order_relaxed) ? "ок" : "ні",
                    path_label(shared.host.path_kind.load(std::memory_order_relaxed))));
}

// Read before the row and written back after it, so a click takes effect at once
// and a value outside the three shows no selection.
void quality_selector(runtime::SharedState& shared) {
  label("Якість (бітрейт, не FPS)");
  // A stored 3, say, matches no button and is written back as it was unless a button is clicked.
  int preset = static_cast<int>(shared.quality_preset.load(std::memory_order_relaxed));
  const char* names[] = {"Text", "Balanced", "Motion"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    ImGui::RadioButton(names[i], &preset, i);
  }
  // Stored every frame, whether or not a button was clicked.
  shared.quality_preset.store(static_cast<std::uint32_t>(preset), std::memory_order_relaxed);
}

// Read before the box and written back after it, like the quality row; the
// program saves it with the profile.
void end_to_end_only_box(runtime::SharedState& shared) {
  bool only = shared.end_to_end_only.load(std::memory_order_relaxed);
  ImGui::Checkbox("лише наскрізне шифрування", &only);
  shared.end_to_end_only.store(only, std::memory_order_relaxed);
}

ControlPlaneClient request_client(const AppState& app) {
  // No bearer token; the server, the device token and the cancel value come from the app state.
  return ControlPlaneClient{app.server, "", app.client.device_token, app.client.cancel};
}

// Each shown tag follows the previous item on the same row; a hidden tag leaves no gap.
void tags(std::initializer_list<std::pair<bool, std::string_view>> flags) {
  for (const auto& [shown, text] : flags) {
    if (shown) {
      ImGui::SameLine();
      tag(text);
    }
  }
}

void session_row(const AppState& app, const SessionRecord& session, const HostActions& actions) {
  label(fmt::format("{} {}", session.state, first_chars(session.session_id, kShortId)));
  if (!session.viewer_user_id.empty()) {
    ImGui::SameLine();
    label(first_chars(session.viewer_user_id, kShortId));
  }
  tags({{session.view_only, "view"},
        {session.clipboard, "clip"},
        {session.files, "files"},
        {session.trusted, "trust"}});
  // Only a pending session gets Accept, and the checkbox's value at the moment of the click is
  // passed along.
  if (session.state == "pending") {
    ImGui::SameLine();
    if (ImGui::Button("Accept") && actions.accept) {
      actions.accept(request_client(app), session.session_id, app.remember);
    }
  }
}

void trust_row(const AppState& app, const TrustRecord& trusted, const HostActions& actions) {
  // Falls back to the user id when the email is empty.
  label(trusted.viewer_email.empty() ? trusted.viewer_user_id : trusted.viewer_email);
  // These tags are negated: each marks something the trusted viewer may not do.
  tags({{!trusted.allow_control, "view"},
        {!trusted.allow_clipboard, "no-clip"},
        {!trusted.allow_files, "no-files"}});
  ImGui::SameLine();
  if (ImGui::Button("Forget") && actions.forget) {
    actions.forget(request_client(app), trusted.viewer_user_id);
  }
}

}  // namespace

HostActions request_actions(RequestThreads& threads) {
  // The lambdas hold `threads` by reference, so the RequestThreads must outlive the returned
  // actions.
  return HostActions{
      .accept =
          [&threads](ControlPlaneClient client, std::string session_id, bool remember) {
            // The client and the id are moved into the thread, which owns them; the request's
            // result is dropped here.
            threads.start([client = std::move(client), id = std::move(session_id), remember] {
              (void)accept_session(client, id, remember);
            });
          },
      .forget =
          [&threads](ControlPlaneClient client, std::string viewer_user_id) {
            threads.start([client = std::move(client), id = std::move(viewer_user_id)] {
              (void)revoke_trust(client, id);
            });
          },
      // The pickers and the connect worker belong to the program's frame loop,
      // which fills them in.
      .send_file = {},
      .send_file_to_host = {},
      .connect = {},
      .disconnect = {},
      .viewer_idle = {},
  };
}

void draw_host_section(AppState& app, const Fonts& fonts) {
  runtime::SharedState& shared = *app.shared;
  heading(fonts, "Цей ПК (хост)");
  mono_label(fonts, fmt::format("Код  {}", or_placeholder(app.device_code)));
  mono_label(fonts, fmt::format("Пароль  {}", or_placeholder(app.connection_password)));
  statistics_line(shared);
  draw_session_key(fonts, shared.host);
  // The codec line appears only once a label has been set.
  if (auto encoder = shared.encoder_label.load(); !encoder.empty()) {
    label(fmt::format("кодек  {}", encoder));
  }
  quality_selector(shared);
  end_to_end_only_box(shared);
  if (auto error = shared.host_error.load(); !error.empty()) {
    error_label(error);
  }
}

void draw_incoming_sessions(AppState& app, const HostActions& actions) {
  runtime::SharedState& shared = *app.shared;
  label("Вхідні сесії");
  // Bound directly to app.remember, which session_row passes to every Accept.
  ImGui::Checkbox("Запам'ятати (trust: control + clipboard + files)", &app.remember);
  const auto sessions = shared.sessions.load();
  if (sessions.empty()) {
    label("немає");
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Per-row IDs keep the rows' identical Accept buttons apart.
    ImGui::PushID(static_cast<int>(i));
    session_row(app, sessions[i], actions);
    ImGui::PopID();
  }
  const auto trust = shared.trust.load();
  if (!trust.empty()) {
    label("Довірені переглядачі");
  }
  for (std::size_t i = 0; i < trust.size(); ++i) {
    // Trusted rows continue after the session indices: with 2 sessions they get IDs 2 and 3, so no
    // trusted row shares an ID with a session row.
    ImGui::PushID(static_cast<int>(sessions.size() + i));
    trust_row(app, trust[i], actions);
    ImGui::PopID();
  }
  if (auto status = shared.file_status.load(); !status.empty()) {
    label(status);
  }
  // Both roles are drawn here, host first, so the viewer session's transfers also appear in this
  // panel.
  draw_role_progress(shared.host);
  draw_role_progress(shared.viewer);
  // The send-to-viewer button appears only while the host session allows files.
  if (shared.host.files.load(std::memory_order_relaxed)) {
    if (ImGui::Button("Надіслати файл переглядачу") && actions.send_file) {
      actions.send_file();
    }
  }
}

}  // namespace vx::app::ui
