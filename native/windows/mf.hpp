#pragma once
// Media Foundation as this library uses it: the platform headers in the order they need
// (mfapi.h before anything that pulls in the audio headers), COM pointers, the once-only
// start-up and small owners for what Media Foundation hands out.
//
// Threading: everything here may be called on any thread; start_media_foundation
// prepares the calling thread too.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <mferror.h>
#include <codecapi.h>
#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>
// clang-format on

#include <cstdint>
#include <span>
#include <string>

namespace vx::native::win {

using Microsoft::WRL::ComPtr;

// Takes over a reference the caller already owns (an out-parameter filled by the
// callee). mingw-w64's ComPtr::Attach adds a reference of its own, unlike the
// platform's, and would leak it; this does not.
template <typename T>
ComPtr<T> adopt(T* owned) {
  ComPtr<T> p;
  *p.ReleaseAndGetAddressOf() = owned;
  return p;
}

// COM for this thread (multithreaded apartment, else single-threaded) and, once per
// process, Media Foundation itself. False when Media Foundation does not start; the
// next call tries again.
bool start_media_foundation();

// "0x80004001" and the system's description of an HRESULT, for diagnostic lines.
std::string hresult_text(HRESULT hr);

// UTF-16 from Media Foundation to UTF-8, cut to `limit` bytes at a character boundary.
std::string to_utf8(const wchar_t* text, std::size_t limit);

// The activation objects an enumeration returned: each released and the array freed
// when the list goes away.
class ActivateList {
 public:
  ActivateList() = default;
  ~ActivateList() { reset(); }
  ActivateList(const ActivateList&) = delete;
  ActivateList& operator=(const ActivateList&) = delete;

  IMFActivate*** out_items() {
    reset();
    return &items_;
  }
  UINT32* out_count() { return &count_; }
  std::span<IMFActivate* const> items() const { return {items_, items_ ? count_ : 0}; }
  bool empty() const { return items().empty(); }

 private:
  void reset();
  IMFActivate** items_ = nullptr;
  UINT32 count_ = 0;
};

// A media buffer locked for the life of this object.
class BufferLock {
 public:
  explicit BufferLock(IMFMediaBuffer* buffer);
  ~BufferLock();
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;

  bool locked() const { return data_ != nullptr; }
  std::span<std::uint8_t> data() const { return {data_, current_}; }
  std::span<std::uint8_t> whole() const { return {data_, max_}; }

 private:
  IMFMediaBuffer* buffer_;
  BYTE* data_ = nullptr;
  DWORD max_ = 0;
  DWORD current_ = 0;
};

// A sample holding one empty system-memory buffer of `size` bytes, or null.
ComPtr<IMFSample> memory_sample(DWORD size);

// The first buffer of a sample as one contiguous buffer, or null.
ComPtr<IMFMediaBuffer> contiguous_buffer(IMFSample* sample);

}  // namespace vx::native::win
