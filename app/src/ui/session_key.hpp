#pragma once
// Which key protects a session, as both panels say it, with the short
// authentication string the two people may compare by phone. UI thread only.
#include <string_view>

#include "fonts.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::app::ui {

// "ключ сервера", "наскрізний ключ", "наскрізний ключ (без пароля)"; empty while
// no key is settled.
std::string_view session_key_label(runtime::SessionKey key);

// One line under a role's statistics while its session has a settled key: the
// label and, for an end-to-end key, the code. Without a password the code is the
// only proof that nobody sits in between, so it is drawn large and the line says
// to compare it. Nothing while no key is settled; then the key check's notice, if
// it ended the last session.
void draw_session_key(const Fonts& fonts, const runtime::RoleState& role);

}  // namespace vx::app::ui
