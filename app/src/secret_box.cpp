/*
 * Seals text with a per-user secret key and opens it again, using libsodium's secretbox. The key
 * lives in a file of exactly the key's size under the user's data folder. protect reads it or,
 * failing that, creates it first, while reveal only reads it. A sealed value is the protected
 * prefix followed by the base64 of nonce, MAC and ciphertext, and reveal hands back any value
 * without the prefix unchanged.
 */
#include "vx/app/secret_box.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "vx/app/platform.hpp"
#include "vx/core/base64.hpp"
#include "vx/core/random.hpp"

namespace vx::app {
namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;

// The key bytes, wiped when they go out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Wiping in the destructor covers every early return in protect and reveal.
  ~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

bool read_key(const std::filesystem::path& file, Key& key) {
  auto content = read_small_file(file, kKeySize);
  // A file of any other length, an empty one included, counts as no key.
  if (!content || content->size() != kKeySize) {
    return false;
  }
  std::copy(content->begin(), content->end(), key.data());
  // The buffer read from the file is wiped as well once its bytes are in the Key.
  sodium_memzero(content->data(), content->size());
  return true;
}

// Two programs may create the key at the same moment: the new key goes to a
// private temporary file and is linked into place only if no key exists yet, so
// both end up using whichever key won.
bool create_key(const std::filesystem::path& file) {
  make_private_dirs(file.parent_path());
  Key fresh;
  random_bytes(std::span(fresh.data(), kKeySize));
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return false;
  }
  const bool written =
      ::write(fd, fresh.data(), kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(fd) == 0;
  ::close(fd);
  bool linked = false;
  int link_error = 0;
  if (written) {
    linked = ::link(temp.c_str(), file.c_str()) == 0;
    // errno is kept at once. EEXIST means another program linked its key first, and the caller
    // then reads that key back.
    link_error = errno;
  }
  ::unlink(temp.c_str());
  return linked || link_error == EEXIST;
}

}  // namespace

SecretBox::SecretBox(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

SecretBox SecretBox::for_current_user() {
  const auto dir = user_data_dir();
  // Without a user data folder the key path is empty, and protect and reveal then fail.
  return SecretBox(dir.empty() ? std::filesystem::path() : dir / "secret.key");
}

Result<std::string> SecretBox::protect(std::string_view plain) const {
  if (!crypto_init() || key_file_.empty()) {
    return fail("no key for protected values");
  }
  Key key;
  // Read first. Only when that fails is a key created and read back, so the key that won a race is
  // the one used.
  if (!read_key(key_file_, key) && !(create_key(key_file_) && read_key(key_file_, key))) {
    return fail("cannot create " + key_file_.string());
  }
  // Layout is nonce, then MAC and ciphertext. With libsodium's 24-byte nonce and 16-byte MAC, a
  // 5-byte plain value takes 45 bytes.
  std::vector<std::uint8_t> sealed(kNonceSize + crypto_secretbox_MACBYTES + plain.size());
  random_bytes(std::span(sealed.data(), kNonceSize));
  crypto_secretbox_easy(sealed.data() + kNonceSize,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        sealed.data(), key.data());
  return std::string(kProtectedPrefix) + to_base64(sealed);
}

std::optional<std::string> SecretBox::reveal(std::string_view stored) const {
  if (!stored.starts_with(kProtectedPrefix)) {
    return std::string(stored);
  }
  auto sealed = from_base64(stored.substr(kProtectedPrefix.size()));
  Key key;
  // A value too short to hold a nonce and a MAC, bad base64 or an unreadable key all give nullopt.
  if (!sealed || sealed->size() < kNonceSize + crypto_secretbox_MACBYTES || !crypto_init() ||
      key_file_.empty() || !read_key(key_file_, key)) {
    return std::nullopt;
  }
  const std::size_t cipher_size = sealed->size() - kNonceSize;
  std::string plain(cipher_size - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 sealed->data() + kNonceSize, cipher_size, sealed->data(),
                                 key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace vx::app
