// What a person reads when a connect fails: the control plane's answers and the HTTP
// client's failures as short Ukrainian sentences, with the technical text kept for
// the tooltip; texts already in the user's words pass unchanged.
#include <gtest/gtest.h>

#include "ui/error_text.hpp"

namespace vx::app::ui {
namespace {

constexpr const char* kBase = "http://127.0.0.1:40111/api/v1/sessions/connect";

TEST(ReadableError, ControlPlaneAnswersAndTransportFailuresBecomeSentences) {
  struct Case {
    std::string technical;
    std::string text;  // shown; the detail is then the technical text
  };
  const std::string at = kBase;
  const Case cases[] = {
      {at + ": status code 403: wrong connection password", "Неправильний пароль хоста"},
      {at + ": status code 429: too many wrong passwords; try again later",
       "Забагато спроб із неправильним паролем; спробуйте пізніше"},
      {at + ": status code 404: host not found or offline",
       "Хоста з таким кодом не знайдено, або він не в мережі"},
      {at + ": status code 409: host already has a connected session",
       "До хоста вже підключено іншого переглядача"},
      {at + ": status code 400: device_code and password are required", "Введіть код хоста"},
      {at + ": status code 401: login required",
       "Не вдалося увійти в акаунт: перевірте email і пароль акаунта"},
      {"http://h/api/v1/auth/login: status code 401: wrong e-mail or password",
       "Неправильний email або пароль акаунта"},
      {"http://h/api/v1/devices/register: status code 403: device belongs to another account",
       "Цей ПК зареєстровано в іншому акаунті"},
      // A reason this program does not know, or none: worded by the status.
      {at + ": status code 403: role does not match the caller", "Сервер відмовив у доступі"},
      {at + ": status code 403", "Сервер відмовив у доступі"},
      {at + ": status code 404", "Сервер не знає такого запиту: перевірте поле «Сервер»"},
      {at + ": status code 503: storage unavailable",
       "Сервер тимчасово не може виконати запит; спробуйте пізніше"},
      {at + ": status code 502", "Сервер тимчасово не може виконати запит; спробуйте пізніше"},
      {at + ": status code 418", "Сервер відхилив запит"},
      // The HTTP client's own descriptions.
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "сервер не відповідає"},
      {"Connection timed out after 4001 milliseconds", "сервер не відповідає"},
      {"Could not resolve host: control.example",
       "Адресу сервера не знайдено: перевірте поле «Сервер»"},
      {"SSL certificate problem: self-signed certificate",
       "Не вдалося встановити захищене з'єднання з сервером"},
      {"Protocol \"ftp\" not supported or disabled in libcurl",
       "Неправильна адреса сервера: потрібно http://… або https://…"},
      {"Failed to read JSON: [json.exception.parse_error.101] parse error",
       "Сервер відповів незрозуміло: перевірте поле «Сервер»"},
      {"no session", "Сервер не відкрив сесію"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.technical);
    EXPECT_EQ(readable_error(c.technical), (ReadableError{c.text, c.technical}));
  }
}

TEST(ReadableError, TextsInTheUsersWordsAndUnknownOnesPassUnchanged) {
  for (const char* text :
       {"сесію завершено", "сервер не відповідає", "наскрізна перевірка не вдалася",
        "io: bind: Address already in use", "", "Запуск control plane…"}) {
    EXPECT_EQ(readable_error(text), (ReadableError{text, ""})) << text;
  }
}

}  // namespace
}  // namespace vx::app::ui
