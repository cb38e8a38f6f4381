// The interface's texts are Ukrainian: every font the program loads must carry
// Cyrillic, on a system with its usual fonts and on one whose font folder has none
// of them (the program then takes the copies shipped beside it).
#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>

#include "ui/fonts.hpp"

namespace vx::app::ui {
namespace {

struct ContextDeleter {
  void operator()(ImGuiContext* context) const { ImGui::DestroyContext(context); }
};

TEST(Fonts, EveryFontCarriesCyrillic) {
  const std::unique_ptr<ImGuiContext, ContextDeleter> context(ImGui::CreateContext());
  auto fonts = load_fonts(1.0f);
  ASSERT_TRUE(fonts) << fonts.error().message;
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  for (ImFont* font : {fonts->body, fonts->heading, fonts->mono}) {
    ASSERT_NE(font, nullptr);
    for (const ImWchar letter : {u'П', u'ї', u'Є', u'ґ', u'—'}) {
      EXPECT_NE(font->FindGlyphNoFallback(letter), nullptr)
          << "U+" << std::hex << static_cast<int>(letter) << " missing from "
          << font->GetDebugName();
    }
  }
}

}  // namespace
}  // namespace vx::app::ui
