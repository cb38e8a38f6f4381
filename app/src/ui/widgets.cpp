/*
 * Draws the panel's text kinds through ImGui, pushing each font or colour for a single call and
 * popping it straight after. text_input edits a std::string in place through the toolkit's resize
 * callback. or_placeholder puts kPlaceholder in place of empty values, and first_chars cuts UTF-8
 * text only at a character boundary.
 */
#include "widgets.hpp"

namespace vx::app::ui {
namespace {

const ImVec4 kTagColour{0.45f, 0.75f, 1.0f, 1.0f};

// The toolkit edits a copy of its own and writes the result into the string's
// storage, asking first, through this, for the room the result needs.
int resize_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    // Resizing may move the string to new storage, so the toolkit must be pointed at the new
    // data() before it writes the result.
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

void heading(const Fonts& fonts, std::string_view text) {
  if (fonts.heading != nullptr) ImGui::PushFont(fonts.heading);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (fonts.heading != nullptr) ImGui::PopFont();
}

void label(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
}

void mono_label(const Fonts& fonts, std::string_view text) {
  if (fonts.mono != nullptr) ImGui::PushFont(fonts.mono);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (fonts.mono != nullptr) ImGui::PopFont();
}

void error_label(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kErrorColour);
  label(text);
  ImGui::PopStyleColor();
}

void tag(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kTagColour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

bool text_input(const char* id, std::string& text, ImGuiInputTextFlags flags) {
  // The size passed counts the terminating null that std::string keeps after its last character,
  // so the whole buffer is usable.
  return ImGui::InputText(id, text.data(), text.size() + 1,
                          flags | ImGuiInputTextFlags_CallbackResize, &resize_string, &text);
}

std::string_view or_placeholder(std::string_view value) {
  return value.empty() ? kPlaceholder : value;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Each pass takes one lead byte and then its continuation bytes. For a two-byte character such
  // as é with count 1, end moves to 1, then skips the second byte, and both bytes are returned.
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    // Continuation bytes belong to the character already counted.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  return text.substr(0, end);
}

}  // namespace vx::app::ui
