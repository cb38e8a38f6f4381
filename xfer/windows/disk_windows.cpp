// The disk's system calls on Windows: wide-character paths, positioned reads and
// writes through one handle, and a move into place that never replaces an existing
// file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "disk_platform.hpp"
#include "vx/core/path_text.hpp"

namespace vx::xfer::native {
namespace {

namespace fs = std::filesystem;

// One call moves at most this much: ReadFile and WriteFile count in 32 bits.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// The system's own words for an error, without the line end it puts after them.
std::unexpected<Error> system_failure(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string text(buffer, buffer + length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ' ||
                           text.back() == u'.')) {
    text.pop_back();
  }
  if (text.empty()) {
    return fail("error " + std::to_string(code));
  }
  return fail(vx::utf8_from_utf16(text));
}

std::unexpected<Error> last_failure() { return system_failure(GetLastError()); }

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// Regular: neither a folder, nor a link or other reparse point, nor a device.
bool regular(DWORD attributes) {
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.get()); }

File owning(HANDLE handle) { return File(reinterpret_cast<Handle>(handle)); }

}  // namespace

Result<void> close(Handle handle) {
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle))) {
    return last_failure();
  }
  return {};
}

Result<SourceInfo> inspect(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return last_failure();
  }
  return SourceInfo{regular(data.dwFileAttributes),
                    (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
}

namespace {

// The link itself rather than what it points at, so a link swapped in after a
// check is refused below instead of followed.
Result<File> open_file(const fs::path& path, DWORD access, DWORD share, DWORD flags) {
  File file = owning(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr));
  if (!file) {
    return last_failure();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle_of(file)) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle_of(file), &info) || !regular(info.dwFileAttributes)) {
    return fail("це не файл");
  }
  return file;
}

}  // namespace

Result<File> open_regular(const fs::path& path) {
  return open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   FILE_FLAG_SEQUENTIAL_SCAN);
}

Result<File> open_existing(const fs::path& path) {
  return open_file(path, GENERIC_READ | GENERIC_WRITE, 0, 0);
}

Result<std::optional<File>> create_new(const fs::path& path) {
  File file = owning(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      return std::nullopt;
    }
    return system_failure(err);
  }
  return file;
}

// Taken when anything at all answers to the name, a link whose target is gone too.
bool name_taken(const fs::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Without MOVEFILE_REPLACE_EXISTING the move refuses an existing name, so another
// receiver finishing a file of the same name at the same moment keeps its file.
Result<bool> move_without_replacing(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  const DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
    return system_failure(err);
  }
  return false;
}

void remove(const fs::path& path) { DeleteFileW(path.c_str()); }

std::unexpected<Error> name_taken_failure(Step step) {
  return system_failure(step == Step::create ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS);
}

Result<void> resize(const File& file, std::uint64_t size) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handle_of(file), end, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(handle_of(file))) {
    return last_failure();
  }
  return {};
}

Result<std::size_t> read_some(const File& file, std::span<std::uint8_t> out) {
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min(out.size(), kMaxIo));
  if (!ReadFile(handle_of(file), out.data(), want, &n, nullptr)) {
    return last_failure();
  }
  return std::size_t{n};
}

Result<std::size_t> read_some_at(const File& file, std::uint64_t offset,
                                 std::span<std::uint8_t> out) {
  OVERLAPPED where = at_offset(offset);
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min(out.size(), kMaxIo));
  if (!ReadFile(handle_of(file), out.data(), want, &n, &where)) {
    if (GetLastError() == ERROR_HANDLE_EOF) {
      return std::size_t{0};
    }
    return last_failure();
  }
  return std::size_t{n};
}

Result<std::size_t> write_some_at(const File& file, std::uint64_t offset,
                                  std::span<const std::uint8_t> bytes) {
  OVERLAPPED where = at_offset(offset);
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min(bytes.size(), kMaxIo));
  if (!WriteFile(handle_of(file), bytes.data(), want, &n, &where)) {
    return last_failure();
  }
  if (n == 0) {
    return system_failure(ERROR_DISK_FULL);
  }
  return std::size_t{n};
}

Result<void> flush(const File& file) {
  if (!FlushFileBuffers(handle_of(file))) {
    return last_failure();
  }
  return {};
}

std::uint64_t process_number() { return GetCurrentProcessId(); }

}  // namespace vx::xfer::native
