#pragma once
// The side panel's text kinds and text field, shared by its sections and the
// window's other panels. UI thread only.
#include <imgui.h>

#include <string>
#include <string_view>

#include "fonts.hpp"

namespace vx::app::ui {

inline const ImVec4 kErrorColour{220 / 255.0f, 90 / 255.0f, 70 / 255.0f, 1.0f};

void heading(const Fonts& fonts, std::string_view text);
// Body text, wrapped at the panel's edge.
void label(std::string_view text);
void mono_label(const Fonts& fonts, std::string_view text);
void error_label(std::string_view text);
// A short marker beside a row's label (a permission, "trust"), set apart from it.
void tag(std::string_view text);

// A one-line field that edits text in place, its storage growing as the text
// does, so a text of any length is kept whole. Returns what the toolkit's text
// field returns: true when the text changed, or with
// ImGuiInputTextFlags_EnterReturnsTrue when Enter was pressed.
bool text_input(const char* id, std::string& text, ImGuiInputTextFlags flags = 0);

// "—" wherever a shown value is absent.
inline constexpr std::string_view kPlaceholder = "—";
std::string_view or_placeholder(std::string_view value);
// The first count characters of a UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace vx::app::ui
