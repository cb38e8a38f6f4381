#include "panels.hpp"

#include <fmt/format.h>

#include <cfloat>

#include "connection_panel.hpp"

namespace vx::app::ui {
namespace {

constexpr float kSidePanelWidth = 320.0f;
constexpr float kSidePanelMinWidth = 96.0f;
const ImVec4 kErrorColour{220 / 255.0f, 90 / 255.0f, 70 / 255.0f, 1.0f};
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void heading(const Fonts& fonts, const char* text) {
  ImGui::PushFont(fonts.heading);
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}

void label(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
}

void mono_label(const Fonts& fonts, std::string_view text) {
  ImGui::PushFont(fonts.mono);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

void error_label(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kErrorColour);
  label(text);
  ImGui::PopStyleColor();
}

const char* or_dash(const std::string& value) { return value.empty() ? "—" : value.c_str(); }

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

void quality_selector(runtime::SharedState& shared) {
  label("Якість (бітрейт, не FPS)");
  int preset = static_cast<int>(shared.quality_preset.load(std::memory_order_relaxed));
  const char* names[] = {"Text", "Balanced", "Motion"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ImGui::SameLine();
    }
    ImGui::RadioButton(names[i], &preset, i);
  }
  shared.quality_preset.store(static_cast<std::uint32_t>(preset), std::memory_order_relaxed);
}

void host_section(AppState& app, const Fonts& fonts) {
  runtime::SharedState& shared = *app.shared;
  heading(fonts, "Цей ПК (хост)");
  mono_label(fonts, fmt::format("Код  {}", or_dash(app.device_code)));
  mono_label(fonts, fmt::format("Пароль  {}", or_dash(app.connection_password)));
  label(fmt::format("Захват {} FPS   NAL {} B   звук {}   шлях {}",
                    shared.host_fps.load(std::memory_order_relaxed),
                    shared.last_frame_size.load(std::memory_order_relaxed),
                    shared.host_audio.load(std::memory_order_relaxed) ? "ок" : "ні",
                    path_label(shared.host.path_kind.load(std::memory_order_relaxed))));
  if (auto encoder = shared.encoder_label.load(); !encoder.empty()) {
    label(fmt::format("кодек  {}", encoder));
  }
  quality_selector(shared);
  if (auto error = shared.host_error.load(); !error.empty()) {
    error_label(error);
  }
}

// Returns the panel's width as the user left it.
float side_panel(AppState& app, const Fonts& fonts, float scale, float height) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(kSidePanelWidth * scale, height), ImGuiCond_Once);
  ImGui::SetNextWindowSizeConstraints(ImVec2(kSidePanelMinWidth * scale, height),
                                      ImVec2(FLT_MAX, height));
  ImGui::Begin("##side", nullptr, kPanelFlags);
  heading(fonts, "Velantrix");
  label("Нативний P2P стіл. Медіа — UDP; TURN лише як запас.");
  ImGui::Separator();
  draw_account_form(app);
  host_section(app, fonts);
  ImGui::Separator();
  draw_viewer_section(app, fonts);
  ImGui::Dummy(ImVec2(0, 8.0f * scale));
  label(app.status);
  const float width = ImGui::GetWindowWidth();
  ImGui::End();
  return width;
}

void central_panel(AppState& app, RemoteView& remote, float left, const ImVec2& display) {
  ImGui::SetNextWindowPos(ImVec2(left, 0));
  ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, display.x - left), display.y));
  ImGui::Begin("##remote", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize);
  remote.draw(app);
  ImGui::End();
}

}  // namespace

void draw_main_window(AppState& app, const Fonts& fonts, float scale, RemoteView& remote) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float side = side_panel(app, fonts, scale, display.y);
  central_panel(app, remote, side, display);
}

}  // namespace vx::app::ui
