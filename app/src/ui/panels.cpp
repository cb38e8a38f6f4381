#include "panels.hpp"

#include <algorithm>
#include <cfloat>

#include "connection_panel.hpp"
#include "widgets.hpp"

namespace vx::app::ui {
namespace {

constexpr float kSidePanelWidth = 320.0f;
constexpr float kSidePanelMinWidth = 96.0f;
// Nothing scrolls: what does not fit below the window's bottom edge is cut off.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// Returns the panel's width as the user left it.
float side_panel(AppState& app, const Fonts& fonts, float scale, float height,
                 const HostActions& actions) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(kSidePanelWidth * scale, height), ImGuiCond_Once);
  ImGui::SetNextWindowSizeConstraints(ImVec2(kSidePanelMinWidth * scale, height),
                                      ImVec2(FLT_MAX, height));
  ImGui::Begin("##side", nullptr, kPanelFlags);
  draw_side_panel_contents(app, fonts, scale, actions);
  const float width = ImGui::GetWindowWidth();
  ImGui::End();
  return width;
}

void central_panel(AppState& app, RemoteView& remote, const TypedKeys& typed, float left,
                   const ImVec2& display) {
  ImGui::SetNextWindowPos(ImVec2(left, 0));
  ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, display.x - left), display.y));
  ImGui::Begin("##remote", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize);
  remote.draw(app, typed);
  ImGui::End();
}

}  // namespace

void draw_side_panel_contents(AppState& app, const Fonts& fonts, float scale,
                              const HostActions& actions) {
  heading(fonts, "Velantrix");
  label("Нативний P2P стіл. Медіа — UDP; TURN лише як запас.");
  ImGui::Separator();
  draw_account_form(app);
  draw_host_section(app, fonts);
  ImGui::Separator();
  draw_incoming_sessions(app, actions);
  ImGui::Separator();
  draw_viewer_section(app, fonts, actions);
  ImGui::Dummy(ImVec2(0, 8.0f * scale));
  label(app.status);
}

void draw_main_window(AppState& app, const Fonts& fonts, float scale, const HostActions& actions,
                      RemoteView& remote, const TypedKeys& typed) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float side = side_panel(app, fonts, scale, display.y, actions);
  central_panel(app, remote, typed, side, display);
}

}  // namespace vx::app::ui
