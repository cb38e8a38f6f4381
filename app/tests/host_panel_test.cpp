// The side panel drawn into a headless ImGui context, read back through the
// toolkit's own text log: every label, button ("[ Accept ]"), radio button and
// check box it drew, in order, one visual line per log line.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "headless_ui.hpp"
#include "ui/panels.hpp"
#include "ui/widgets.hpp"
#include "vx/app/app_state.hpp"

namespace vx::app::ui {
namespace {

class HeadlessPanel : public ::testing::Test {
 protected:
  void SetUp() override { app_.shared = runtime::make_shared_state(); }

  HeadlessUi ui_{ImVec2(1100, 2000)};  // tall enough that nothing is cut off

  // The side panel's rows in a window of the test's own (the toolkit ends a text
  // log at the end of a window), over two frames: the first lays the window out.
  std::string draw() {
    std::string text;
    for (int frame = 0; frame < 2; ++frame) {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 1900));
      ImGui::Begin("##panel-under-test");
      ImGui::LogToBuffer();
      draw_side_panel_contents(app_, fonts_, 1.0f, actions_);
      text = GImGui->LogBuffer.c_str();
      // The toolkit ends logged lines with CR LF on Windows.
      std::erase(text, '\r');
      ImGui::End();
      ImGui::Render();
    }
    return text;
  }

  bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  AppState app_;
  Fonts fonts_;
  HostActions actions_;
};

TEST_F(HeadlessPanel, BeforeTheCodeIsKnownCodeAndPasswordShowADash) {
  auto text = draw();
  EXPECT_TRUE(has(text, "Код  —")) << text;
  EXPECT_TRUE(has(text, "Пароль  —")) << text;
  EXPECT_TRUE(has(text, "Захват 0 FPS   NAL 0 B   звук ні   шлях —")) << text;
  EXPECT_TRUE(has(text, "немає")) << text;
  EXPECT_FALSE(has(text, "кодек")) << text;
  EXPECT_FALSE(has(text, "Довірені переглядачі")) << text;
  EXPECT_FALSE(has(text, "Надіслати файл переглядачу")) << text;
  // The side panel's order, top to bottom.
  const std::size_t order[] = {
      text.find("Velantrix"),
      text.find("Нативний P2P стіл"),
      text.find("Цей ПК (хост)"),
      text.find("Якість"),
      text.find("Вхідні сесії"),
      text.find("Запам'ятати"),
      text.find(kStartingStatus.data()),
  };
  for (std::size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LT(order[i - 1], order[i]) << i << "\n" << text;
  }

  app_.device_code = "123 456 789";
  app_.connection_password = "pa|ss";
  text = draw();
  EXPECT_TRUE(has(text, "Код  123 456 789")) << text;
  EXPECT_TRUE(has(text, "Пароль  pa|ss")) << text;
}

TEST_F(HeadlessPanel, StatisticsCodecQualityAndHostError) {
  auto& shared = *app_.shared;
  shared.host_fps.store(58);
  shared.last_frame_size.store(12345);
  shared.host_audio.store(true);
  shared.host.path_kind.store(runtime::PathKind::Relay);
  shared.encoder_label.store("OpenH264 (software)");
  shared.host_error.store("display: no screen");
  shared.quality_preset.store(2);
  auto text = draw();
  EXPECT_TRUE(has(text, "Захват 58 FPS   NAL 12345 B   звук ок   шлях TURN")) << text;
  EXPECT_TRUE(has(text, "кодек  OpenH264 (software)")) << text;
  EXPECT_TRUE(has(text, "display: no screen")) << text;
  EXPECT_TRUE(has(text, "( ) Text ( ) Balanced (x) Motion")) << text;

  shared.host.path_kind.store(runtime::PathKind::Direct);
  shared.quality_preset.store(9);  // outside the three: none selected, and left as it is
  text = draw();
  EXPECT_TRUE(has(text, "шлях P2P")) << text;
  EXPECT_TRUE(has(text, "( ) Text ( ) Balanced ( ) Motion")) << text;
  EXPECT_EQ(shared.quality_preset.load(), 9u);
}

// Each role's statistics are followed by the key that protects its session, in
// both panels alike; the statistics lines themselves stay as they are.
TEST_F(HeadlessPanel, EachPanelSaysWhichKeyProtectsItsSession) {
  struct Case {
    runtime::SessionKey key;
    std::string code, notice;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {runtime::SessionKey::None, "", "", {}, {"ключ сервера", "наскрізний ключ", "код "}},
      {runtime::SessionKey::Server, "", "", {"ключ сервера"}, {"наскрізний ключ", "код "}},
      {runtime::SessionKey::EndToEnd,
       "362 999",
       "",
       {"наскрізний ключ   код 362 999"},
       {"без пароля", "ключ сервера"}},
      {runtime::SessionKey::EndToEndNoPassword,
       "362 999",
       "",
       {"наскрізний ключ (без пароля): звірте код з іншою стороною", "код 362 999"},
       {"ключ сервера"}},
      {runtime::SessionKey::None,
       "",
       "наскрізна перевірка не вдалася",
       {"наскрізна перевірка не вдалася"},
       {"ключ сервера", "наскрізний ключ"}},
  };
  auto& shared = *app_.shared;
  for (runtime::RoleState* role : {&shared.host, &shared.viewer}) {
    const bool host = role == &shared.host;
    for (const auto& c : cases) {
      if (!host && !c.notice.empty()) continue;  // a viewer's failure is its session error
      role->session_key.store(c.key);
      role->short_code.store(c.code);
      role->key_notice.store(c.notice);
      const auto text = draw();
      // The line follows its role's statistics line.
      const auto statistics = text.find(host ? "Захват 0 FPS" : "Перегляд 0 FPS");
      const auto end_of_statistics = text.find('\n', statistics);
      for (const auto& part : c.shown) {
        EXPECT_TRUE(has(text, part)) << part << "\n" << text;
        EXPECT_GT(text.find(part), end_of_statistics) << part << "\n" << text;
      }
      for (const auto& part : c.hidden) {
        EXPECT_FALSE(has(text, part)) << part << "\n" << text;
      }
      EXPECT_TRUE(has(text, "Захват 0 FPS   NAL 0 B   звук ні   шлях —\n")) << text;
      EXPECT_TRUE(has(text, "Перегляд 0 FPS   звук ні   шлях —\n")) << text;
    }
    role->session_key.store(runtime::SessionKey::None);
    role->key_notice.store("");
  }
}

TEST_F(HeadlessPanel, EndToEndOnlyIsAHostSettingOffByDefault) {
  auto text = draw();
  EXPECT_TRUE(has(text, "[ ] лише наскрізне шифрування")) << text;
  app_.shared->end_to_end_only.store(true);
  text = draw();
  EXPECT_TRUE(has(text, "[x] лише наскрізне шифрування")) << text;
  EXPECT_TRUE(app_.shared->end_to_end_only.load());
}

TEST_F(HeadlessPanel, SessionRowsShowTagsAndAcceptOnlyWhenPending) {
  app_.shared->sessions.store({
      {"0123456789abcdef", "pending", false, true, true, false, "user-id-longer-than-8"},
      {"abc", "connected", true, false, false, true, ""},
  });
  const auto text = draw();
  EXPECT_TRUE(has(text, "pending 01234567 user-id- clip files [ Accept ]")) << text;
  EXPECT_TRUE(has(text, "connected abc view trust\n")) << text;
  EXPECT_EQ(text.find("[ Accept ]"), text.rfind("[ Accept ]")) << text;
  EXPECT_FALSE(has(text, "немає")) << text;
}

TEST_F(HeadlessPanel, TrustedViewersShowWhatTheyMayNotDo) {
  app_.shared->trust.store({
      {"u-all", "all@example.org", true, true, true},
      {"u-control-only", "", true, false, false},
      {"u-view", "view@example.org", false, true, true},
  });
  app_.shared->host.files.store(true);
  app_.shared->file_status.store("файл: report.pdf");
  const auto text = draw();
  EXPECT_TRUE(has(text, "Довірені переглядачі")) << text;
  EXPECT_TRUE(has(text, "all@example.org [ Forget ]")) << text;
  EXPECT_TRUE(has(text, "u-control-only no-clip no-files [ Forget ]")) << text;
  EXPECT_TRUE(has(text, "view@example.org view [ Forget ]")) << text;
  EXPECT_TRUE(has(text, "файл: report.pdf")) << text;
  EXPECT_TRUE(has(text, "[ Надіслати файл переглядачу ]")) << text;
}

TEST(Widgets, FirstCharactersCountCharactersNotBytes) {
  EXPECT_EQ(first_chars("abc", 8), "abc");
  EXPECT_EQ(first_chars("0123456789", 8), "01234567");
  EXPECT_EQ(first_chars("ПереглядачОдин", 8), "Перегляд");
  EXPECT_EQ(first_chars("", 8), "");
}

}  // namespace
}  // namespace vx::app::ui
