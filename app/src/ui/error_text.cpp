/*
 * Turns the technical error texts of the session threads into Ukrainian sentences. readable_error
 * first tries to read an HTTP refusal. It matches the refusal's reason against the control plane's
 * known reasons and falls back to a sentence for the status code. Failing that, it looks for known
 * phrases of the HTTP client's transport errors, and anything else comes back as the text itself
 * with no detail. The two label functions draw the result and show the technical text in a
 * tooltip.
 */
#include "error_text.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "widgets.hpp"

namespace vx::app::ui {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The control plane's own reasons, as it words them.
constexpr std::array kReasons = {
    Pair{"wrong connection password", "Неправильний пароль хоста"},
    Pair{"too many wrong passwords; try again later",
         "Забагато спроб із неправильним паролем; спробуйте пізніше"},
    Pair{"host not found or offline", "Хоста з таким кодом не знайдено, або він не в мережі"},
    Pair{"host already has a connected session", "До хоста вже підключено іншого переглядача"},
    Pair{"device_code and password are required", "Введіть код хоста"},
    Pair{"wrong e-mail or password", "Неправильний email або пароль акаунта"},
    Pair{"login required", "Не вдалося увійти в акаунт: перевірте email і пароль акаунта"},
    Pair{"e-mail already registered", "Цей email уже зареєстровано"},
    Pair{"e-mail and password must not be empty", "Введіть email і пароль акаунта"},
    Pair{"e-mail or password too long", "Email або пароль акаунта задовгий"},
    Pair{"device belongs to another account", "Цей ПК зареєстровано в іншому акаунті"},
    Pair{"session not found", "Сервер уже не знає цієї сесії"},
};

constexpr std::string_view kServerBusy =
    "Сервер тимчасово не може виконати запит; спробуйте пізніше";
constexpr std::string_view kNoAnswer = "сервер не відповідає";

// The HTTP client's descriptions of transport failures, by a part of their wording.
constexpr std::array kTransport = {
    Pair{"Could not resolve", "Адресу сервера не знайдено: перевірте поле «Сервер»"},
    Pair{"Failed to connect", kNoAnswer},
    Pair{"Couldn't connect", kNoAnswer},
    Pair{"Connection refused", kNoAnswer},
    Pair{"timed out", kNoAnswer},
    Pair{"Timeout", kNoAnswer},
    Pair{"Empty reply", kNoAnswer},
    Pair{"Recv failure", kNoAnswer},
    Pair{"Send failure", kNoAnswer},
    Pair{"SSL", "Не вдалося встановити захищене з'єднання з сервером"},
    Pair{"certificate", "Не вдалося встановити захищене з'єднання з сервером"},
    Pair{"URL", "Неправильна адреса сервера: потрібно http://… або https://…"},
    Pair{"not supported", "Неправильна адреса сервера: потрібно http://… або https://…"},
    Pair{"Unsupported protocol", "Неправильна адреса сервера: потрібно http://… або https://…"},
    Pair{"Failed to read JSON", "Сервер відповів незрозуміло: перевірте поле «Сервер»"},
    Pair{"response too large", "Сервер відповів незрозуміло: перевірте поле «Сервер»"},
    Pair{"no session", "Сервер не відкрив сесію"},
    Pair{"request cancelled", "Запит скасовано"},
};

// 401, 403, 404 and 429 have sentences of their own, every status from 500 up reads as a busy
// server, and any other status gets the general refusal.
std::string_view for_status(int status) {
  if (status == 401) return "Сервер не прийняв вхід в акаунт: перевірте email і пароль акаунта";
  if (status == 403) return "Сервер відмовив у доступі";
  if (status == 404) return "Сервер не знає такого запиту: перевірте поле «Сервер»";
  if (status == 429) return "Забагато спроб; спробуйте пізніше";
  if (status >= 500) return kServerBusy;
  return "Сервер відхилив запит";
}

struct Refusal {
  int status = 0;
  std::string_view reason;
};

// "{address}: status code {N}" with an optional ": {reason}".
std::optional<Refusal> parse_refusal(std::string_view text) {
  constexpr std::string_view kMarker = ": status code ";
  // The first occurrence of the marker is taken. Text without the marker is not treated as a
  // refusal.
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + kMarker.size());
  Refusal refusal;
  // from_chars needs digits right after the marker. Otherwise the text is not a refusal and goes
  // on to the transport phrases.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), refusal.status);
  if (ec != std::errc()) return std::nullopt;
  std::string_view tail(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
  // Example: "host: status code 403: wrong connection password" gives status 403 and that reason.
  // Without ": " after the number, the reason stays empty.
  if (tail.starts_with(": ")) refusal.reason = tail.substr(2);
  return refusal;
}

}  // namespace

ReadableError readable_error(std::string_view technical) {
  const std::string detail(technical);
  if (const auto refusal = parse_refusal(technical)) {
    // Reasons must match exactly, case included. An unknown or empty reason falls back to the
    // status sentence.
    for (const auto& [reason, text] : kReasons) {
      if (refusal->reason == reason) return {std::string(text), detail};
    }
    return {std::string(for_status(refusal->status)), detail};
  }
  // Phrases are searched as case-sensitive substrings in array order, and the first listed match
  // wins. A text holding both "SSL" and "timed out" gives the no-answer sentence, because "timed
  // out" comes earlier.
  for (const auto& [part, text] : kTransport) {
    if (technical.find(part) != std::string_view::npos) return {std::string(text), detail};
  }
  // Unrecognised text is shown as it stands, and its empty detail means no tooltip.
  return {detail, ""};
}

namespace {

void detail_tooltip(const ReadableError& error) {
  // IsItemHovered refers to the item drawn last, so this must follow the label it explains.
  if (!error.detail.empty() && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    // The tooltip wraps at 32 font heights, so a long technical text breaks into lines.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
    ImGui::TextUnformatted(error.detail.data(), error.detail.data() + error.detail.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

}  // namespace

void readable_error_label(std::string_view technical) {
  const ReadableError error = readable_error(technical);
  error_label(error.text);
  detail_tooltip(error);
}

void readable_label(std::string_view technical) {
  const ReadableError error = readable_error(technical);
  label(error.text);
  detail_tooltip(error);
}

}  // namespace vx::app::ui
