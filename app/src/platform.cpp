/*
 * Linux versions of the shell's operating-system facts, built on POSIX calls and the environment.
 * Environment values pass through is_valid_utf8 before use, so every name and path taken from them
 * is UTF-8. Files are replaced by writing a temporary file and renaming it, and are read under a
 * size cap. Both paths use Fd, so each opened descriptor is closed on every return.
 */
#include "vx/app/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace vx::app {
namespace {

// Owns one descriptor and closes it on leaving scope; copying is deleted, so it is never closed
// twice. A negative value, as from a failed open or mkstemp, is left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// write may accept fewer bytes than asked for, so the loop drops what was written and sends the
// rest. An interrupted call is retried; any other error returns false.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The lead byte decides how many continuation bytes follow: 1 for 110xxxxx, 2 for 1110xxxx, 3 for
// 11110xxx. Any other lead, including a stray continuation byte, fails.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Every continuation byte must lie inside the text. For a three-byte lead at position size-2,
    // i + 2 equals the size, so the text is rejected.
    if (i + extra >= text.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each length may encode. C0 80 decodes to 0, below 0x80, and is
    // rejected as overlong; ED A0 80 decodes to 0xD800, a surrogate, and is rejected too.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// X11 reports physical pixels already.
void declare_dpi_awareness() {}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string device_name() {
  if (auto name = env_text("COMPUTERNAME"); name && !name->empty()) {
    return *name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the name stays zero-terminated even when
  // gethostname truncates it.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && is_valid_utf8(host)) {
    return host;
  }
  return "Velantrix-PC";
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  // Follows the kernel's link to the running image; if the link cannot be read, the error gives an
  // empty path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

std::vector<std::filesystem::path> font_dirs() {
  // The fixed system folders come first, then the user's own fonts folder when HOME is usable.
  std::vector<std::filesystem::path> dirs = {"/usr/share/fonts/truetype/dejavu",
                                             "/usr/share/fonts/dejavu",
                                             "/usr/share/fonts/TTF",
                                             "/usr/local/share/fonts",
                                             "/usr/share/fonts/dejavu-sans-fonts",
                                             "/usr/share/fonts/dejavu-sans-mono-fonts"};
  if (auto home = env_text("HOME"); home && !home->empty()) {
    dirs.push_back(std::filesystem::path(*home) / ".local/share/fonts");
  }
  return dirs;
}

std::filesystem::path user_data_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg) / "velantrix";
  }
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "velantrix";
  }
  return {};
}

// Walks the path one component at a time and creates each prefix. A folder that already exists
// keeps its mode; the first other failure stops the walk.
void make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return;
    }
  }
}

bool write_private_file(const std::filesystem::path& path, std::string_view content) {
  // The temporary file sits beside the target, so rename replaces it within one filesystem. fsync
  // runs before the rename so the new name points at data already written. On any failure the
  // temporary file is removed.
  std::string temp = path.string() + ".XXXXXX";
  Fd file(::mkstemp(temp.data()));  // mkstemp creates with mode 0600
  if (file.fd < 0) {
    return false;
  }
  const bool written = write_all(file.fd, content) && ::fsync(file.fd) == 0;
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Reads 4096-byte chunks until end of file and checks the cap after each chunk. A file of exactly
// limit bytes is returned, and one byte more gives nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit) {
      return std::nullopt;
    }
  }
}

}  // namespace vx::app
