#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it relies on.
#include <dpapi.h>

#include <memory>
#include <vector>

#include "vx/app/secret_box.hpp"
#include "vx/core/base64.hpp"

namespace vx::app {
namespace {

struct LocalFreer {
  void operator()(BYTE* block) const { LocalFree(block); }
};

// Both directions hand back a block the system allocated; it is wiped before it
// is freed, as it may hold the plain secret.
std::string take_blob(DATA_BLOB& blob) {
  std::unique_ptr<BYTE, LocalFreer> owned(blob.pbData);
  std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  return out;
}

}  // namespace

// The data protection API keeps the user's key itself: no key file.
SecretBox::SecretBox(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

SecretBox SecretBox::for_current_user() { return SecretBox({}); }

Result<std::string> SecretBox::protect(std::string_view plain) const {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Velantrix", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return fail("the system refused to protect a value");
  }
  const std::string sealed = take_blob(out);
  return std::string(kProtectedPrefix) +
         to_base64(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
}

std::optional<std::string> SecretBox::reveal(std::string_view stored) const {
  if (!stored.starts_with(kProtectedPrefix)) {
    return std::string(stored);
  }
  auto sealed = from_base64(stored.substr(kProtectedPrefix.size()));
  if (!sealed || sealed->empty()) {
    return std::nullopt;
  }
  DATA_BLOB in{static_cast<DWORD>(sealed->size()), sealed->data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::nullopt;
  }
  return take_blob(out);
}

}  // namespace vx::app
