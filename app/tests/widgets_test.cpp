// The side panel's text field keeps a long text whole while it is edited.
#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "headless_ui.hpp"

namespace vx::app::ui {
namespace {

// Concatenates piece times times and gives an empty string when times is zero or less; as UTF-8,
// "ї" is 2 bytes, so 1000 copies make 2000 bytes, and "€" is 3 bytes, so 667 copies make 2001.
std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

TEST(TextInput, LongTextSurvivesEditingWhole) {
  // Key-map slots for the two editing keys the test presses.
  constexpr int kEnd = 300;
  constexpr int kBackspace = 301;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"2000 bytes of two-byte letters", repeated("ї", 1000)},
      {"2001 bytes of three-byte signs", repeated("€", 667)},
      {"mixed widths", repeated("a€ї", 400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own headless context, so focus, cursor and key state from one case never
    // carry into the next.
    HeadlessUi ui;
    ImGui::GetIO().KeyMap[ImGuiKey_End] = kEnd;
    ImGui::GetIO().KeyMap[ImGuiKey_Backspace] = kBackspace;
    std::string text = c.text;
    ImVec2 field;
    bool active = false;
    // Captures text, field and active by reference, so every frame edits the same string and
    // records where the field sits and whether it holds focus.
    const auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 200));
      ImGui::Begin("##fields", nullptr, ImGuiWindowFlags_NoDecoration);
      (void)text_input("##long", text);
      const ImVec2 min = ImGui::GetItemRectMin();
      const ImVec2 max = ImGui::GetItemRectMax();
      field = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
      active = ImGui::IsItemActive();
      ImGui::End();
    };
    // The first frame only learns the field's centre; the next two press and release there to give
    // it focus.
    ui.frame({}, draw);  // lays the field out
    ui.frame({field, true}, draw);
    ui.frame({field, false}, draw);
    // Without focus the keys below would reach nothing, so the case stops here.
    ASSERT_TRUE(active);
    EXPECT_EQ(text, c.text) << "taking focus";

    // End puts the cursor after the last character, so the typed 'x' is appended to the end and
    // the one Backspace removes only that 'x'; the text must then match the case byte for byte.
    ui.frame({field, false, kEnd}, draw);
    ui.frame({field, false, -1, 'x'}, draw);
    EXPECT_EQ(text, c.text + "x");
    ui.frame({field, false, kBackspace}, draw);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace vx::app::ui
