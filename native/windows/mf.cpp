/*
 * Each thread that opens transforms calls start_media_foundation first, which sets up COM for that
 * thread and starts Media Foundation once for the process. hresult_text uses to_utf8 to turn the
 * system's message into bounded UTF-8. ActivateList and BufferLock give back what Media Foundation
 * handed out when they go out of scope.
 */
#include "mf.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vx::native::win {

bool start_media_foundation() {
  // COM belongs to each thread: the host thread and the viewer thread both open
  // transforms. The apartment is never left; the thread keeps it until it ends.
  thread_local const bool com = [] {
    // If the thread is already in a single-threaded apartment, the multithreaded call fails and
    // the second call joins the existing apartment.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
      hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    return SUCCEEDED(hr);
  }();
  (void)com;  // a thread already in an apartment of its own works as it is

  // A failed MFStartup leaves started false, so the next caller tries again under the same lock.
  static std::mutex mutex;
  static bool started = false;
  std::lock_guard lock(mutex);
  if (!started) {
    started = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_FULL));
  }
  return started;
}

std::string hresult_text(HRESULT hr) {
  const auto code = static_cast<unsigned long>(hr);
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Long system messages are cut to 200 bytes.
  std::string described = n > 0 ? to_utf8(text, 200) : std::string();
  LocalFree(text);
  // System messages end in ".\r\n", so "Not implemented.\r\n" becomes "Not implemented
  // (0x80004001)".
  while (!described.empty() && (described.back() == '\n' || described.back() == '\r' ||
                                described.back() == ' ' || described.back() == '.')) {
    described.pop_back();
  }
  return described.empty() ? fmt::format("0x{:08X}", code)
                           : fmt::format("{} (0x{:08X})", described, code);
}

std::string to_utf8(const wchar_t* text, std::size_t limit) {
  if (text == nullptr) {
    return {};
  }
  // With a length of -1 the count includes the terminator, so a result of 0 (failure) or 1 (empty
  // text) gives an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) {
    return {};
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n) - 1);
  if (out.size() > limit) {
    std::size_t cut = limit;
    // Moves back over continuation bytes so the whole character is dropped: with a limit of 3 on
    // "ab€" (61 62 E2 82 AC), out[3] is 0x82, so cut becomes 2 and the result is "ab".
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
      --cut;  // never split a character
    }
    out.resize(cut);
  }
  return out;
}

void ActivateList::reset() {
  for (IMFActivate* a : items()) {
    if (a != nullptr) {
      a->Release();
    }
  }
  // The enumeration allocates the array with CoTaskMemAlloc, so it is freed only after each
  // element is released.
  CoTaskMemFree(items_);
  items_ = nullptr;
  count_ = 0;
}

BufferLock::BufferLock(IMFMediaBuffer* buffer) : buffer_(buffer) {
  // A failed lock leaves data_ null, so locked() is false and the destructor skips Unlock.
  if (buffer_ == nullptr || FAILED(buffer_->Lock(&data_, &max_, &current_))) {
    data_ = nullptr;
  }
}

BufferLock::~BufferLock() {
  if (data_ != nullptr) {
    buffer_->Unlock();
  }
}

ComPtr<IMFSample> memory_sample(DWORD size) {
  ComPtr<IMFSample> sample;
  ComPtr<IMFMediaBuffer> buffer;
  // Each step runs only if the one before it succeeded; the ComPtrs release any partly built
  // objects.
  if (FAILED(MFCreateSample(&sample)) || FAILED(MFCreateMemoryBuffer(size, &buffer)) ||
      FAILED(sample->AddBuffer(buffer.Get()))) {
    return nullptr;
  }
  return sample;
}

ComPtr<IMFMediaBuffer> contiguous_buffer(IMFSample* sample) {
  ComPtr<IMFMediaBuffer> buffer;
  // When a sample holds several buffers, Media Foundation copies them into one.
  if (sample == nullptr || FAILED(sample->ConvertToContiguousBuffer(&buffer))) {
    return nullptr;
  }
  return buffer;
}

}  // namespace vx::native::win
