#include "panels.hpp"

#include <algorithm>
#include <cfloat>

#include "connection_panel.hpp"
#include "error_text.hpp"
#include "session_key.hpp"
#include "widgets.hpp"

namespace vx::app::ui {
namespace {

constexpr float kSidePanelWidth = 320.0f;
constexpr float kSidePanelMinWidth = 96.0f;
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
// The full-screen bar shows once the pointer has rested this long within this
// many points of the top edge, and stays while the pointer is on it.
constexpr double kBarDelaySeconds = 0.3;
constexpr float kTopEdge = 4.0f;
constexpr float kFooterGap = 8.0f;

// Returns the panel's width as the user left it. The rows scroll only when the
// window is too low for them; the footer stays at the bottom edge, so the viewer's
// statistics, its error and the status line are always in sight.
float side_panel(AppState& app, const Fonts& fonts, float scale, float height,
                 const HostActions& actions) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(kSidePanelWidth * scale, height), ImGuiCond_Once);
  ImGui::SetNextWindowSizeConstraints(ImVec2(kSidePanelMinWidth * scale, height),
                                      ImVec2(FLT_MAX, height));
  ImGui::Begin("##side", nullptr, kPanelFlags);
  draw_side_panel(app, fonts, scale, actions);
  const float width = ImGui::GetWindowWidth();
  ImGui::End();
  return width;
}

void central_panel(AppState& app, RemoteView& remote, const TypedKeys& typed, float left,
                   const ImVec2& display, float padding) {
  ImGui::SetNextWindowPos(ImVec2(left, 0));
  ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, display.x - left), display.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, padding > 0 ? 1.0f : 0.0f);
  ImGui::Begin("##remote", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize);
  ImGui::PopStyleVar(2);
  remote.draw(app, typed);
  ImGui::End();
}

// Whether the pointer has rested at the top edge long enough, or is on the bar.
bool bar_wanted(ViewWindow& mode, float scale) {
  const ImGuiIO& io = ImGui::GetIO();
  const double now = ImGui::GetTime();
  const bool at_edge = io.MousePos.y >= 0 && io.MousePos.y <= kTopEdge * scale;
  if (!at_edge) {
    mode.top_edge_since = -1.0;
  } else if (mode.top_edge_since < 0) {
    mode.top_edge_since = now;
  }
  return at_edge && now - mode.top_edge_since >= kBarDelaySeconds;
}

// The bar at the top edge of the full-screen view: leave, disconnect, send a
// file, layout.
void full_screen_bar(AppState& app, float scale, const HostActions& actions) {
  ViewWindow& mode = app.view_window;
  if (!mode.bar_shown && !bar_wanted(mode, scale)) {
    return;
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, 0), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowBgAlpha(1.0f);
  ImGui::Begin("##full_screen_bar", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  if (ImGui::Button("Вийти з повного екрана (F11)")) {
    mode.full_screen = false;
  }
  ImGui::SameLine();
  if (ImGui::Button("Від'єднатись") && actions.disconnect) {
    actions.disconnect();
  }
  const runtime::SharedState& shared = *app.shared;
  const auto on = [](const std::atomic<bool>& f) { return f.load(std::memory_order_relaxed); };
  if (on(shared.viewer.files) && !on(shared.viewer.view_only) && shared.viewer_running.load()) {
    ImGui::SameLine();
    if (ImGui::Button("Надіслати файл на хост") && actions.send_file_to_host) {
      actions.send_file_to_host();
    }
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("  Розкладка");
  ImGui::SameLine();
  layout_selector(app);
  ImGui::TextDisabled("%s", kReleaseChordHint);
  // Kept while the pointer is on the bar or the edge, gone once it leaves both.
  const ImVec2 at = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  mode.bar_shown = mouse.y >= 0 && mouse.y <= at.y + size.y + 2 * kTopEdge * scale &&
                   mouse.x >= at.x - kTopEdge * scale &&
                   mouse.x <= at.x + size.x + kTopEdge * scale;
  ImGui::End();
}

}  // namespace

void draw_side_panel(AppState& app, const Fonts& fonts, float scale, const HostActions& actions) {
  // The footer's height as the last frame drew it: it changes only with its texts.
  ViewWindow& mode = app.view_window;
  ImGui::BeginChild("##rows", ImVec2(0, -mode.footer_height), false, ImGuiWindowFlags_NoBackground);
  draw_side_panel_rows(app, fonts, actions);
  ImGui::EndChild();
  const float top = ImGui::GetCursorPosY();
  draw_side_panel_footer(app, fonts, scale);
  mode.footer_height = ImGui::GetCursorPosY() - top;
}

void draw_side_panel_rows(AppState& app, const Fonts& fonts, const HostActions& actions) {
  heading(fonts, "Velantrix");
  label("Нативний P2P стіл. Медіа — UDP; TURN лише як запас.");
  ImGui::Separator();
  draw_account_form(app);
  draw_host_section(app, fonts);
  ImGui::Separator();
  draw_incoming_sessions(app, actions);
  ImGui::Separator();
  draw_viewer_section(app, fonts, actions);
}

void draw_side_panel_footer(AppState& app, const Fonts& fonts, float scale) {
  for (const std::string& line : viewer_statistics_lines(*app.shared)) {
    label(line);
  }
  draw_session_key(fonts, app.shared->viewer);
  if (auto error = app.shared->viewer_error.load(); !error.empty()) {
    readable_error_label(error);
  }
  ImGui::Dummy(ImVec2(0, kFooterGap * scale));
  readable_label(app.status);
}

void draw_side_panel_contents(AppState& app, const Fonts& fonts, float scale,
                              const HostActions& actions) {
  draw_side_panel_rows(app, fonts, actions);
  draw_side_panel_footer(app, fonts, scale);
}

void draw_main_window(AppState& app, const Fonts& fonts, float scale, const HostActions& actions,
                      RemoteView& remote, const TypedKeys& typed) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (app.view_window.full_screen) {
    // The whole screen is the view's, edge to edge.
    central_panel(app, remote, typed, 0, display, 0);
    full_screen_bar(app, scale, actions);
    return;
  }
  const float side = side_panel(app, fonts, scale, display.y, actions);
  central_panel(app, remote, typed, side, display, ImGui::GetStyle().WindowPadding.x);
}

}  // namespace vx::app::ui
