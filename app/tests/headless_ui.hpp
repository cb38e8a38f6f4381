#pragma once
// A toolkit context without a window or OpenGL: frame code runs as in the program,
// with the pointer, buttons, keys and typed characters the test sets per frame.
#include <imgui.h>

#include <functional>

namespace vx::app::ui {

class HeadlessUi {
 public:
  struct Input {
    ImVec2 mouse{-1, -1};
    bool primary_down = false;
    int key_down = -1;       // a key-map index, down for this frame only
    ImWchar typed_char = 0;  // a character typed this frame
  };

  explicit HeadlessUi(ImVec2 display = ImVec2(1100, 720)) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->AddFontDefault();
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~HeadlessUi() { ImGui::DestroyContext(); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame with input as given; draw builds the windows.
  void frame(const Input& input, const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = input.mouse;
    io.MouseDown[0] = input.primary_down;
    for (bool& down : io.KeysDown) {
      down = false;
    }
    if (input.key_down >= 0) {
      io.KeysDown[input.key_down] = true;
    }
    if (input.typed_char != 0) {
      io.AddInputCharacter(input.typed_char);
    }
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
};

}  // namespace vx::app::ui
