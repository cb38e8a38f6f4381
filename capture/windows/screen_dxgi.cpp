#include "vx/capture/screen.hpp"

#include <d3d11.h>
#include <dxgi1_6.h>
#include <fmt/format.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "duplication_recovery.hpp"
#include "win32.hpp"

namespace vx::capture {
namespace {

using Microsoft::WRL::ComPtr;

constexpr UINT kMaxAdapters = 8;
constexpr UINT kAcquireTimeoutMs = 8;

std::unexpected<DesktopError> directx_error(std::string text) {
  return desktop_error(DesktopError::Kind::DirectX, std::move(text));
}

// Everything one open duplication holds; dropped whole when the system takes it away.
struct Duplication {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutputDuplication> duplication;
  ComPtr<ID3D11Texture2D> staging;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
};

// One adapter's failure: the message names the adapter, the code decides whether a
// re-open may be retried.
struct AdapterFailure {
  std::string text;
  HRESULT code;
};

std::unexpected<AdapterFailure> adapter_failure(HRESULT code, std::string text) {
  return std::unexpected(AdapterFailure{std::move(text), code});
}

// DuplicateOutput failed with `first`; systems that want the format named get a
// second chance through DuplicateOutput1.
std::expected<void, AdapterFailure> duplicate_again(IDXGIOutput1* output, ID3D11Device* device,
                                                    HRESULT first,
                                                    ComPtr<IDXGIOutputDuplication>& out) {
  ComPtr<IDXGIOutput5> output5;
  if (FAILED(output->QueryInterface(IID_PPV_ARGS(&output5)))) {
    return adapter_failure(first, fmt::format("DuplicateOutput {}", win::hresult_text(first)));
  }
  const DXGI_FORMAT formats[] = {DXGI_FORMAT_B8G8R8A8_UNORM};
  const HRESULT second = output5->DuplicateOutput1(device, 0, 1, formats, &out);
  if (SUCCEEDED(second) && out) {
    return {};
  }
  return adapter_failure(FAILED(second) ? second : first,
                         fmt::format("DuplicateOutput {}; DuplicateOutput1 {}",
                                     win::hresult_text(first), win::hresult_text(second)));
}

// One adapter's attempt: the open duplication, or why this adapter gave none.
std::expected<Duplication, AdapterFailure> open_on_adapter(IDXGIAdapter1* adapter, UINT index,
                                                           std::uint32_t output_index) {
  ComPtr<IDXGIOutput> output;
  HRESULT hr = adapter->EnumOutputs(output_index, &output);
  if (FAILED(hr)) {
    return adapter_failure(
        hr, fmt::format("adapter {} output {}: {}", index, output_index, win::hresult_text(hr)));
  }
  ComPtr<IDXGIOutput1> output1;
  hr = output.As(&output1);
  if (FAILED(hr)) {
    return adapter_failure(
        hr, fmt::format("IDXGIOutput1 adapter {}: {}", index, win::hresult_text(hr)));
  }
  Duplication d;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  hr =
      D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                        levels, 2, D3D11_SDK_VERSION, &d.device, nullptr, &d.context);
  if (FAILED(hr)) {
    return adapter_failure(
        hr, fmt::format("D3D11CreateDevice adapter {}: {}", index, win::hresult_text(hr)));
  }
  if (!d.device) {
    return adapter_failure(E_UNEXPECTED, fmt::format("adapter {}: no D3D device", index));
  }
  if (!d.context) {
    return adapter_failure(E_UNEXPECTED, fmt::format("adapter {}: no D3D context", index));
  }
  DXGI_OUTPUT_DESC output_desc{};
  if (SUCCEEDED(output->GetDesc(&output_desc))) {
    d.left = output_desc.DesktopCoordinates.left;
    d.top = output_desc.DesktopCoordinates.top;
  }
  hr = output1->DuplicateOutput(d.device.Get(), &d.duplication);
  if (FAILED(hr) || !d.duplication) {
    auto again = duplicate_again(output1.Get(), d.device.Get(), hr, d.duplication);
    if (!again) {
      AdapterFailure failure = std::move(again.error());
      failure.text = fmt::format("adapter {}: {}", index, failure.text);
      return std::unexpected(std::move(failure));
    }
  }
  DXGI_OUTDUPL_DESC dupl_desc{};
  d.duplication->GetDesc(&dupl_desc);
  if (dupl_desc.ModeDesc.Width == 0 || dupl_desc.ModeDesc.Height == 0) {
    return adapter_failure(E_UNEXPECTED, fmt::format("adapter {}: empty desktop rect", index));
  }
  d.width = dupl_desc.ModeDesc.Width;
  d.height = dupl_desc.ModeDesc.Height;
  return d;
}

std::unexpected<OpenFailure> open_failure(std::string text, bool retry) {
  return std::unexpected(
      OpenFailure{DesktopError{DesktopError::Kind::DirectX, std::move(text)}, retry});
}

std::expected<Duplication, OpenFailure> open_duplication(std::uint32_t output_index) {
  ComPtr<IDXGIFactory1> factory;
  const HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
  if (FAILED(hr)) {
    return open_failure(win::hresult_text(hr), false);
  }
  std::vector<std::string> messages;
  std::vector<long> codes;
  for (UINT i = 0; i < kMaxAdapters; ++i) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(i, &adapter))) {
      break;
    }
    auto opened = open_on_adapter(adapter.Get(), i, output_index);
    if (opened) {
      return std::move(*opened);
    }
    messages.push_back(std::move(opened.error().text));
    codes.push_back(opened.error().code);
  }
  const bool retry = reopen_worth_retrying(codes);
  if (messages.empty()) {
    return open_failure("no DXGI adapter", retry);
  }
  return open_failure(fmt::format("{}", fmt::join(messages, " | ")), retry);
}

// The outputs of the first adapter that has any, numbered as open_duplication
// numbers them; the primary one is what the monitor information calls primary.
std::vector<DisplayOutput> list_outputs() {
  std::vector<DisplayOutput> outputs;
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) {
    return outputs;
  }
  for (UINT a = 0; a < kMaxAdapters && outputs.empty(); ++a) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(a, &adapter))) {
      break;
    }
    ComPtr<IDXGIOutput> output;
    for (UINT o = 0; SUCCEEDED(adapter->EnumOutputs(o, &output)); ++o) {
      DXGI_OUTPUT_DESC desc{};
      if (FAILED(output->GetDesc(&desc))) {
        continue;
      }
      const RECT& r = desc.DesktopCoordinates;
      MONITORINFO info{};
      info.cbSize = sizeof(info);
      const bool primary =
          GetMonitorInfoW(desc.Monitor, &info) && (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
      outputs.push_back({win::to_utf8(desc.DeviceName),
                         {r.left, r.top, static_cast<std::uint32_t>(std::max(0L, r.right - r.left)),
                          static_cast<std::uint32_t>(std::max(0L, r.bottom - r.top))},
                         primary});
    }
  }
  return outputs;
}

// Releases the acquired frame on every path out of the scope that acquired it.
class AcquiredFrame {
 public:
  explicit AcquiredFrame(IDXGIOutputDuplication* duplication) : duplication_(duplication) {}
  ~AcquiredFrame() { duplication_->ReleaseFrame(); }
  AcquiredFrame(const AcquiredFrame&) = delete;
  AcquiredFrame& operator=(const AcquiredFrame&) = delete;

 private:
  IDXGIOutputDuplication* duplication_;
};

class DxgiScreenCapture final : public ScreenCapture {
 public:
  DxgiScreenCapture(Duplication d, std::uint32_t output_index)
      : region_{d.left, d.top, d.width, d.height},
        output_index_(output_index),
        duplication_(
            std::move(d), [output_index] { return open_duplication(output_index); }, kReopenPace) {}

  DesktopResult<bool> next_frame(CapturedFrame& frame) override {
    auto current = duplication_.session(Clock::now());
    if (!current) {
      return std::unexpected(current.error());
    }
    if (*current == nullptr) {
      // The wait a frame would have had, so that the loop keeps its pace while the
      // desktop is not ours.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcquireTimeoutMs));
      return false;
    }
    Duplication& d = **current;
    region_ = {d.left, d.top, d.width, d.height};
    AcquireStep step = AcquireStep::none;
    auto copied = acquire_and_copy(d, frame, step);
    if (step == AcquireStep::reopen) {
      // The frame, if one was held, is released by now; the duplication goes before
      // the next one is asked for.
      duplication_.lose();
      return false;
    }
    return copied;
  }

  CaptureRegion region() const override { return region_; }
  // AcquireNextFrame waits for the desktop's next frame.
  bool waits_for_change() const override { return true; }
  std::uint32_t shown_output() const override { return output_index_; }
  // Asked afresh each time: the system tells a layout change only by losing the
  // duplication, and the host asks about once a second.
  std::vector<DisplayOutput> outputs() const override {
    auto outputs = list_outputs();
    if (outputs.empty()) return {{"", region_, true}};
    return outputs;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kReopenPace{250};

  // `step` tells the caller whether the duplication was lost on the way.
  DesktopResult<bool> acquire_and_copy(Duplication& d, CapturedFrame& frame, AcquireStep& step) {
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = d.duplication->AcquireNextFrame(kAcquireTimeoutMs, &info, &resource);
    step = acquire_step(hr);
    if (step == AcquireStep::fail) {
      return directx_error(fmt::format("AcquireNextFrame: {}", win::hresult_text(hr)));
    }
    if (step != AcquireStep::frame) {
      return false;
    }
    AcquiredFrame acquired(d.duplication.Get());
    if (!resource) {
      return false;
    }
    return copy_out(d, resource.Get(), frame, step);
  }

  DesktopResult<bool> copy_out(Duplication& d, IDXGIResource* resource, CapturedFrame& frame,
                               AcquireStep& step) {
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = resource->QueryInterface(IID_PPV_ARGS(&texture));
    if (FAILED(hr)) {
      return directx_error(fmt::format("texture: {}", win::hresult_text(hr)));
    }
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    d.width = desc.Width;
    d.height = desc.Height;
    region_.width = d.width;
    region_.height = d.height;
    if (auto made = ensure_staging(d, desc); !made) {
      return std::unexpected(made.error());
    }
    d.context->CopyResource(d.staging.Get(), texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = d.context->Map(d.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) {
      // A device removed under the copy is a loss like any other.
      if (acquire_step(hr) == AcquireStep::reopen) {
        step = AcquireStep::reopen;
        return false;
      }
      return directx_error(fmt::format("map: {}", win::hresult_text(hr)));
    }
    // The staging texture keeps the size it was made with; a frame of another size
    // is read only as far as the staging texture reaches.
    D3D11_TEXTURE2D_DESC staged{};
    d.staging->GetDesc(&staged);
    const std::uint32_t rows = std::min(desc.Height, staged.Height);
    const std::size_t bytes = static_cast<std::size_t>(mapped.RowPitch) * rows;
    frame.pixels.resize(bytes);
    std::memcpy(frame.pixels.data(), mapped.pData, bytes);
    d.context->Unmap(d.staging.Get(), 0);
    frame.width = std::min(desc.Width, staged.Width);
    frame.height = rows;
    frame.stride = mapped.RowPitch;
    return true;
  }

  static DesktopResult<void> ensure_staging(Duplication& d, const D3D11_TEXTURE2D_DESC& desc) {
    if (d.staging) {
      return {};
    }
    D3D11_TEXTURE2D_DESC staging_desc = desc;
    staging_desc.Usage = D3D11_USAGE_STAGING;
    staging_desc.BindFlags = 0;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging_desc.MiscFlags = 0;
    const HRESULT hr = d.device->CreateTexture2D(&staging_desc, nullptr, &d.staging);
    if (FAILED(hr)) {
      return directx_error(fmt::format("staging: {}", win::hresult_text(hr)));
    }
    if (!d.staging) {
      return directx_error("staging missing");
    }
    return {};
  }

  // Where the output was when last seen: input keeps its mapping while the
  // duplication is away.
  CaptureRegion region_;
  std::uint32_t output_index_;
  Reopener<Duplication> duplication_;
};

}  // namespace

DesktopResult<std::unique_ptr<ScreenCapture>> open_screen_capture(std::uint32_t output_index) {
  auto opened = open_duplication(output_index);
  if (!opened) {
    return std::unexpected(std::move(opened.error().error));
  }
  return std::make_unique<DxgiScreenCapture>(std::move(*opened), output_index);
}

}  // namespace vx::capture

namespace vx::capture {

// DXGI, WASAPI and the input functions need no process-wide set-up; COM is
// initialised by each thread that opens a sound device.
void init_desktop_threads() {}

}  // namespace vx::capture
