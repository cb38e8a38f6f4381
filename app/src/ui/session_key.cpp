/*
 * Turns a role's settled session key into panel text: a label for each kind of key, the short code
 * for end-to-end keys (drawn large when no password backs it), and a hover tooltip saying who
 * knows the key. Key kind, notice and code are read again from the role state on every call, so
 * the line follows the session as it changes.
 */
#include "session_key.hpp"

#include <fmt/format.h>

#include "widgets.hpp"

namespace vx::app::ui {

std::string_view session_key_label(runtime::SessionKey key) {
  switch (key) {
    case runtime::SessionKey::Server:
      return "ключ сервера";
    case runtime::SessionKey::EndToEnd:
      return "наскрізний ключ";
    case runtime::SessionKey::EndToEndNoPassword:
      return "наскрізний ключ (без пароля)";
    // SessionKey::None and any other value fall here, so callers get an empty label.
    default:
      return {};
  }
}

void draw_session_key(const Fonts& fonts, const runtime::RoleState& role) {
  const auto key = role.session_key.load(std::memory_order_relaxed);
  // With no key settled, the only output is the notice, and only when it is non-empty.
  if (key == runtime::SessionKey::None) {
    if (auto notice = role.key_notice.load(); !notice.empty()) {
      error_label(notice);
    }
    return;
  }
  const std::string code = role.short_code.load();
  // This case returns early with its own label and a heading, so it never gets the tooltip below.
  if (key == runtime::SessionKey::EndToEndNoPassword) {
    label(fmt::format("{}: звірте код з іншою стороною", session_key_label(key)));
    heading(fonts, fmt::format("код {}", code));
    return;
  }
  if (key == runtime::SessionKey::EndToEnd) {
    label(fmt::format("{}   код {}", session_key_label(key), code));
  } else {
    label(session_key_label(key));
  }
  // IsItemHovered refers to the last label drawn, so the tooltip appears over the key line itself.
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", key == runtime::SessionKey::Server
                                ? "Сервер знає ключ цієї сесії."
                                : "Ключ знають лише ці два ПК. Той самий код на обох ПК означає, "
                                  "що між ними нікого немає.");
  }
}

}  // namespace vx::app::ui
