/*
 * Draws the account form and the viewer part of the side panel with Dear ImGui, and builds the
 * viewer's statistics lines from the shared runtime state. Buttons act through the HostActions
 * callbacks, or they set fields of AppState that the window reads later, such as the layout and
 * the full-screen request. connect is the one step that starts work: it saves the account and
 * hands a request to the viewer sessions, whose thread logs in first when no token is held.
 */
#include "connection_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>

#include "monitor_picker.hpp"
#include "session_key.hpp"
#include "vx/control/account.hpp"
#include "widgets.hpp"

namespace vx::app::ui {
namespace {

// A width of -1 stretches the field to the right edge of the panel.
void text_field(const char* id, std::string& text, ImGuiInputTextFlags flags = 0) {
  ImGui::SetNextItemWidth(-1.0f);
  (void)text_input(id, text, flags);
}

// Any path kind other than direct or relay shows a dash.
const char* path_label(runtime::PathKind kind) {
  switch (kind) {
    case runtime::PathKind::Direct:
      return "P2P";
    case runtime::PathKind::Relay:
      return "TURN";
    default:
      return "—";
  }
}

}  // namespace

void layout_selector(AppState& app) {
  constexpr std::array<const char*, 5> names{"Fit", "Fill", "Stretch", "1:1", "Integer"};
  // Entry i selects the layout mode whose value is i, so the names must stay in the enum's order.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      ImGui::SameLine();
    }
    const auto mode = static_cast<LayoutMode>(i);
    // Each label is only as wide as its text, which lets all five share one row.
    const ImVec2 size = ImGui::CalcTextSize(names[i]);
    if (ImGui::Selectable(names[i], app.layout == mode, 0, size)) {
      app.layout = mode;
    }
  }
}

namespace {

void pan_sliders(AppState& app) {
  label("1:1: середня кнопка або Shift+колесо — пан");
  // Each pan coordinate is set within 0 to 1.
  const double low = 0.0;
  const double high = 1.0;
  ImGui::SliderScalar("пан X", ImGuiDataType_Double, &app.pan.first, &low, &high, "%.3f");
  ImGui::SliderScalar("пан Y", ImGuiDataType_Double, &app.pan.second, &low, &high, "%.3f");
}

}  // namespace

std::string viewer_statistics(const runtime::SharedState& shared) {
  const runtime::RoleState& role = shared.viewer;
  // The flags are read with relaxed loads and only displayed, so one line may mix values from
  // slightly different moments.
  const auto on = [](const std::atomic<bool>& f) { return f.load(std::memory_order_relaxed); };
  return fmt::format("Перегляд {} FPS   звук {}   шлях {}{}{}{}",
                     shared.viewer_fps.load(std::memory_order_relaxed),
                     on(shared.viewer_audio) ? "ок" : "ні",
                     path_label(role.path_kind.load(std::memory_order_relaxed)),
                     on(role.view_only) ? "  view_only" : "",
                     on(role.clipboard) ? "  clipboard" : "", on(role.files) ? "  files" : "");
}

// Loss and its recovery, on a line of their own so the statistics line keeps its form.
std::string link_statistics(const runtime::LinkStatistics& link) {
  const auto relaxed = std::memory_order_relaxed;
  const std::uint32_t rtt = link.round_trip_ms.load(relaxed);
  // loss_permille is in tenths of a percent, so 25 shows as 2.5 %. A round trip of 0 shows as a
  // dash instead of 0 мс.
  return fmt::format("Втрати {:.1f} %   повторено {}   відновлено {}   ключових кадрів {}   RTT {}",
                     link.loss_permille.load(relaxed) / 10.0, link.recovered.load(relaxed),
                     link.repaired.load(relaxed), link.key_requests.load(relaxed),
                     rtt > 0 ? fmt::format("{} мс", rtt) : std::string("—"));
}

std::vector<std::string> viewer_statistics_lines(const runtime::SharedState& shared) {
  std::vector<std::string> lines{viewer_statistics(shared)};
  // The loss and bandwidth lines appear only while the link is active. received_kbps is divided by
  // 1000, so 12500 shows as 12.5 Мбіт/с.
  if (shared.viewer_link.active.load(std::memory_order_relaxed)) {
    lines.push_back(link_statistics(shared.viewer_link));
    lines.push_back(
        fmt::format("Канал {:.1f} Мбіт/с",
                    shared.viewer_link.received_kbps.load(std::memory_order_relaxed) / 1000.0));
  }
  return lines;
}

namespace {

// Full screen is asked for here and applied by the window; the check box lets the
// desktop's shortcuts reach the remote PC in the window too.
void full_screen_row(AppState& app) {
  ImGui::Checkbox("Системні клавіші — хосту", &app.view_window.grab_in_window);
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", kGrabHint);
  }
}

// Connect stays greyed until the previous session's thread has finished, its word
// to the control plane included: the host is free again only after that.
void connect_row(AppState& app, const HostActions& actions) {
  // A viewer_idle callback, when given, takes precedence over the shared viewer_running flag.
  const bool idle =
      actions.viewer_idle ? actions.viewer_idle() : !app.shared->viewer_running.load();
  ImGui::BeginDisabled(!idle);
  if (ImGui::Button("Підключитись") && actions.connect) {
    actions.connect(app);
  }
  ImGui::EndDisabled();
  // Disconnect is offered only while the previous session is still busy.
  if (!idle) {
    ImGui::SameLine();
    if (ImGui::Button("Від'єднатись") && actions.disconnect) {
      actions.disconnect();
    }
  }
}

}  // namespace

bool connect(AppState& app, const ProfileEnv& env, runtime::ViewerSessions& sessions) {
  // The account is saved before the idle check, so it is written even when no session starts.
  save_account_file(env, AccountFile{app.email, app.password, app.server});
  if (!sessions.idle()) {
    return false;
  }
  // The client reuses the token already held. An empty token makes the session's thread log in
  // first.
  ControlPlaneClient client{app.server, app.client.token, "", app.client.cancel};
  runtime::ViewerRequest request{std::move(client), app.host_code_input, app.host_password_input};
  return sessions.start(std::move(request), [email = app.email, password = app.password,
                                             shared = app.shared](runtime::ViewerRequest& request) {
    if (request.client.token.empty()) {
      // A failed login is not reported: the session then runs without a token and
      // the control plane's answer becomes the viewer error.
      if (log_in_or_register(request.client, email, password)) {
        // After a successful login the new token is also published through the shared state.
        shared->bearer_token.store(request.client.token);
      }
    }
  });
}

void draw_account_form(AppState& app) {
  label("Сервер");
  text_field("##server", app.server);
  label("Email");
  text_field("##email", app.email);
  label("Пароль акаунта");
  text_field("##account_password", app.password, ImGuiInputTextFlags_Password);
}

void draw_viewer_section(AppState& app, const Fonts& fonts, const HostActions& actions) {
  runtime::SharedState& shared = *app.shared;
  ImGui::PushFont(fonts.heading);
  ImGui::TextUnformatted("Переглядач");
  ImGui::PopFont();
  label("Код хоста");
  text_field("##host_code", app.host_code_input);
  label("Пароль хоста (порожній = pending Accept)");
  text_field("##host_password", app.host_password_input);
  connect_row(app, actions);
  full_screen_row(app);
  label("Розкладка");
  // The full-screen button shares the caption's row, at its right end.
  const char* full_screen = "На весь екран (F11)";
  // The button's width is its text plus frame padding on both sides, matching how ImGui sizes a
  // button.
  const float button = ImGui::CalcTextSize(full_screen).x + 2 * ImGui::GetStyle().FramePadding.x;
  // The max keeps the button after the caption when the panel is too narrow to right-align it.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - button));
  if (ImGui::Button(full_screen)) {
    app.view_window.full_screen = true;
  }
  layout_selector(app);
  monitor_row(app);
  pan_sliders(app);
  const auto on = [](const std::atomic<bool>& f) { return f.load(std::memory_order_relaxed); };
  // Sending a file is offered only while a session runs with the files right and without
  // view-only.
  if (on(shared.viewer.files) && !on(shared.viewer.view_only) && shared.viewer_running.load()) {
    if (ImGui::Button("Надіслати файл на хост") && actions.send_file_to_host) {
      actions.send_file_to_host();
    }
  }
}

}  // namespace vx::app::ui
