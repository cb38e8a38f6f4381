// The real disk on Windows: wide-character paths, positioned writes through one
// handle, and a move into place that never replaces an existing file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "vx/capture/files.hpp"
#include "vx/core/crc32.hpp"
#include "vx/core/path_text.hpp"
#include "vx/xfer/disk.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::xfer {
namespace {

namespace fs = std::filesystem;

// One call moves at most this much: ReadFile and WriteFile count in 32 bits.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// Sole owner of a file handle; closed when the owner goes away.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }
  }
  // Closes now and reports whether the system accepted it.
  bool close() { return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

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

// The k-th name of the series: the name itself, numbers 1 to 999, then the process id.
std::uint64_t series_number(std::uint64_t k) {
  return k <= capture::kNumberedNameLimit ? k : GetCurrentProcessId();
}

fs::path numbered(const fs::path& folder, std::string_view name, std::uint64_t number) {
  return folder / vx::path_from_utf8(capture::numbered_download_name(name, number));
}

// Taken when anything at all answers to the name, a link whose target is gone too.
bool name_taken(const fs::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

fs::path part_path_of(const fs::path& destination) {
  return fs::path(destination.native() + L".part");
}

// Regular: neither a folder, nor a link or other reparse point, nor a device.
bool regular(DWORD attributes) {
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

class WindowsSource final : public SourceFile {
 public:
  explicit WindowsSource(FileHandle file) : file_(std::move(file)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      DWORD n = 0;
      const auto want = static_cast<DWORD>(std::min(out.size() - got, kMaxIo));
      if (!ReadFile(file_.get(), out.data() + got, want, &n, nullptr)) {
        return last_failure();
      }
      if (n == 0) {
        break;
      }
      got += n;
    }
    return got;
  }

 private:
  FileHandle file_;
};

// Moves from to the first free name of the numbered series starting at number. The
// move refuses an existing name, so another receiver finishing a file of the same
// name at the same moment keeps its file.
Result<fs::path> move_without_replacing(const fs::path& from, const fs::path& folder,
                                        std::string_view name, std::uint64_t number) {
  const std::uint64_t first = std::min(number, capture::kNumberedNameLimit + 1);
  DWORD err = ERROR_ALREADY_EXISTS;
  for (std::uint64_t k = first; k <= capture::kNumberedNameLimit + 1; ++k) {
    const fs::path to = numbered(folder, name, series_number(k));
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return to;
    }
    err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
      break;
    }
  }
  return system_failure(err);
}

class WindowsPart final : public PartFile {
 public:
  WindowsPart(FileHandle file, fs::path folder, std::string name, std::uint64_t number)
      : file_(std::move(file)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        number_(number),
        part_(part_path_of(numbered(folder_, name_, number_))) {}
  WindowsPart(const WindowsPart&) = delete;
  WindowsPart& operator=(const WindowsPart&) = delete;
  ~WindowsPart() override {
    file_.reset();
    if (!committed_) {
      DeleteFileW(part_.c_str());
    }
  }

  Result<void> resize(std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file_.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.get())) {
      return last_failure();
    }
    return {};
  }

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (!file_) {
      return fail("файл закрито");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      OVERLAPPED where = at_offset(offset + done);
      DWORD n = 0;
      const auto want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxIo));
      if (!WriteFile(file_.get(), bytes.data() + done, want, &n, &where)) {
        return last_failure();
      }
      if (n == 0) {
        return system_failure(ERROR_DISK_FULL);
      }
      done += n;
    }
    return {};
  }

  // Read back through the same handle: nobody can swap the file between the flush
  // and the check.
  Result<std::uint32_t> finish() override {
    if (!file_) {
      return fail("файл закрито");
    }
    if (!FlushFileBuffers(file_.get())) {
      return last_failure();
    }
    std::array<std::uint8_t, kVerifyBlock> block{};
    std::uint32_t crc = 0;
    std::uint64_t at = 0;
    for (;;) {
      OVERLAPPED where = at_offset(at);
      DWORD n = 0;
      if (!ReadFile(file_.get(), block.data(), static_cast<DWORD>(block.size()), &n, &where)) {
        if (GetLastError() == ERROR_HANDLE_EOF) {
          break;
        }
        return last_failure();
      }
      if (n == 0) {
        break;
      }
      crc = vx::crc32(std::span(block.data(), n), crc);
      at += n;
    }
    if (!file_.close()) {
      return last_failure();
    }
    return crc;
  }

  Result<fs::path> commit() override {
    auto placed = move_without_replacing(part_, folder_, name_, number_);
    if (placed) {
      committed_ = true;
    }
    return placed;
  }

 private:
  FileHandle file_;
  fs::path folder_;
  std::string name_;
  std::uint64_t number_;
  fs::path part_;
  bool committed_ = false;
};

class WindowsDisk final : public Disk {
 public:
  explicit WindowsDisk(fs::path folder) : folder_(std::move(folder)) {}

  Result<SourceInfo> inspect(const fs::path& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
      return last_failure();
    }
    return SourceInfo{regular(data.dwFileAttributes),
                      (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
  }

  Result<std::unique_ptr<SourceFile>> open_source(const fs::path& path) override {
    // The link itself rather than what it points at, so a link swapped in after
    // the check is refused below instead of followed.
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
      return last_failure();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info) || !regular(info.dwFileAttributes)) {
      return fail("це не файл");
    }
    return std::make_unique<WindowsSource>(std::move(file));
  }

  // The first numbered name whose destination is free and whose ".part" this call
  // creates itself: a stale part file, a planted link or another receiver's part
  // file keeps its name and is neither followed nor replaced.
  Result<std::unique_ptr<PartFile>> create_part(std::string_view name,
                                                std::uint64_t size) override {
    const fs::path folder = folder_.empty() ? capture::download_dir() : folder_;
    for (std::uint64_t k = 0; k <= capture::kNumberedNameLimit + 1; ++k) {
      const std::uint64_t number = series_number(k);
      const fs::path destination = numbered(folder, name, number);
      if (name_taken(destination)) {
        continue;
      }
      const fs::path part = part_path_of(destination);
      FileHandle file(CreateFileW(part.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
          continue;
        }
        return system_failure(err);
      }
      auto part_file =
          std::make_unique<WindowsPart>(std::move(file), folder, std::string(name), number);
      if (size > 0) {
        if (auto sized = part_file->resize(size); !sized) {
          return std::unexpected(sized.error());
        }
      }
      return part_file;
    }
    return system_failure(ERROR_FILE_EXISTS);
  }

 private:
  fs::path folder_;
};

}  // namespace

std::unique_ptr<Disk> make_disk(std::filesystem::path folder) {
  return std::make_unique<WindowsDisk>(std::move(folder));
}

}  // namespace vx::xfer
