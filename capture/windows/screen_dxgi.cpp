#include "vx/capture/screen.hpp"

#include <d3d11.h>
#include <dxgi1_6.h>
#include <fmt/format.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "win32.hpp"

namespace vx::capture {
namespace {

using Microsoft::WRL::ComPtr;

constexpr UINT kMaxAdapters = 8;
constexpr UINT kAcquireTimeoutMs = 8;

std::unexpected<DesktopError> directx_error(std::string text) {
  return desktop_error(DesktopError::Kind::DirectX, std::move(text));
}

// Everything one open duplication holds; replaced whole on re-open.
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

std::string duplicate_failure(IDXGIOutput1* output, ID3D11Device* device, HRESULT first,
                              ComPtr<IDXGIOutputDuplication>& out) {
  ComPtr<IDXGIOutput5> output5;
  if (FAILED(output->QueryInterface(IID_PPV_ARGS(&output5)))) {
    return fmt::format("DuplicateOutput {}", win::hresult_text(first));
  }
  const DXGI_FORMAT formats[] = {DXGI_FORMAT_B8G8R8A8_UNORM};
  const HRESULT second = output5->DuplicateOutput1(device, 0, 1, formats, &out);
  if (SUCCEEDED(second) && out) {
    return {};
  }
  return fmt::format("DuplicateOutput {}; DuplicateOutput1 {}", win::hresult_text(first),
                     win::hresult_text(second));
}

// One adapter's attempt: the open duplication, or the message for this adapter.
std::expected<Duplication, std::string> open_on_adapter(IDXGIAdapter1* adapter, UINT index,
                                                        std::uint32_t output_index) {
  ComPtr<IDXGIOutput> output;
  HRESULT hr = adapter->EnumOutputs(output_index, &output);
  if (FAILED(hr)) {
    return std::unexpected(
        fmt::format("adapter {} output {}: {}", index, output_index, win::hresult_text(hr)));
  }
  ComPtr<IDXGIOutput1> output1;
  hr = output.As(&output1);
  if (FAILED(hr)) {
    return std::unexpected(
        fmt::format("IDXGIOutput1 adapter {}: {}", index, win::hresult_text(hr)));
  }
  Duplication d;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  hr =
      D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                        levels, 2, D3D11_SDK_VERSION, &d.device, nullptr, &d.context);
  if (FAILED(hr)) {
    return std::unexpected(
        fmt::format("D3D11CreateDevice adapter {}: {}", index, win::hresult_text(hr)));
  }
  if (!d.device) {
    return std::unexpected(fmt::format("adapter {}: no D3D device", index));
  }
  if (!d.context) {
    return std::unexpected(fmt::format("adapter {}: no D3D context", index));
  }
  DXGI_OUTPUT_DESC output_desc{};
  if (SUCCEEDED(output->GetDesc(&output_desc))) {
    d.left = output_desc.DesktopCoordinates.left;
    d.top = output_desc.DesktopCoordinates.top;
  }
  hr = output1->DuplicateOutput(d.device.Get(), &d.duplication);
  if (FAILED(hr) || !d.duplication) {
    std::string failure = duplicate_failure(output1.Get(), d.device.Get(), hr, d.duplication);
    if (!failure.empty()) {
      return std::unexpected(fmt::format("adapter {}: {}", index, failure));
    }
  }
  DXGI_OUTDUPL_DESC dupl_desc{};
  d.duplication->GetDesc(&dupl_desc);
  if (dupl_desc.ModeDesc.Width == 0 || dupl_desc.ModeDesc.Height == 0) {
    return std::unexpected(fmt::format("adapter {}: empty desktop rect", index));
  }
  d.width = dupl_desc.ModeDesc.Width;
  d.height = dupl_desc.ModeDesc.Height;
  return d;
}

DesktopResult<Duplication> open_duplication(std::uint32_t output_index) {
  ComPtr<IDXGIFactory1> factory;
  const HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
  if (FAILED(hr)) {
    return directx_error(win::hresult_text(hr));
  }
  std::vector<std::string> messages;
  for (UINT i = 0; i < kMaxAdapters; ++i) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(i, &adapter))) {
      break;
    }
    auto opened = open_on_adapter(adapter.Get(), i, output_index);
    if (opened) {
      return std::move(*opened);
    }
    messages.push_back(std::move(opened.error()));
  }
  if (messages.empty()) {
    return directx_error("no DXGI adapter");
  }
  return directx_error(fmt::format("{}", fmt::join(messages, " | ")));
}

// Releases the acquired frame on every path out of next_frame.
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
      : d_(std::move(d)), output_index_(output_index) {}

  DesktopResult<bool> next_frame(CapturedFrame& frame) override {
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = d_.duplication->AcquireNextFrame(kAcquireTimeoutMs, &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
      return false;
    }
    if (hr == DXGI_ERROR_ACCESS_LOST) {
      return reopen();
    }
    if (FAILED(hr)) {
      return directx_error(fmt::format("AcquireNextFrame: {}", win::hresult_text(hr)));
    }
    AcquiredFrame acquired(d_.duplication.Get());
    if (!resource) {
      return false;
    }
    return copy_out(resource.Get(), frame);
  }

  CaptureRegion region() const override { return {d_.left, d_.top, d_.width, d_.height}; }

 private:
  DesktopResult<bool> reopen() {
    auto fresh = open_duplication(output_index_);
    if (!fresh) {
      return std::unexpected(fresh.error());
    }
    d_ = std::move(*fresh);
    return false;
  }

  DesktopResult<bool> copy_out(IDXGIResource* resource, CapturedFrame& frame) {
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = resource->QueryInterface(IID_PPV_ARGS(&texture));
    if (FAILED(hr)) {
      return directx_error(fmt::format("texture: {}", win::hresult_text(hr)));
    }
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    d_.width = desc.Width;
    d_.height = desc.Height;
    if (auto made = ensure_staging(desc); !made) {
      return std::unexpected(made.error());
    }
    d_.context->CopyResource(d_.staging.Get(), texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = d_.context->Map(d_.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) {
      return directx_error(fmt::format("map: {}", win::hresult_text(hr)));
    }
    // The staging texture keeps the size it was made with; a frame of another size
    // is read only as far as the staging texture reaches.
    D3D11_TEXTURE2D_DESC staged{};
    d_.staging->GetDesc(&staged);
    const std::uint32_t rows = std::min(desc.Height, staged.Height);
    const std::size_t bytes = static_cast<std::size_t>(mapped.RowPitch) * rows;
    frame.pixels.resize(bytes);
    std::memcpy(frame.pixels.data(), mapped.pData, bytes);
    d_.context->Unmap(d_.staging.Get(), 0);
    frame.width = std::min(desc.Width, staged.Width);
    frame.height = rows;
    frame.stride = mapped.RowPitch;
    return true;
  }

  DesktopResult<void> ensure_staging(const D3D11_TEXTURE2D_DESC& desc) {
    if (d_.staging) {
      return {};
    }
    D3D11_TEXTURE2D_DESC staging_desc = desc;
    staging_desc.Usage = D3D11_USAGE_STAGING;
    staging_desc.BindFlags = 0;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging_desc.MiscFlags = 0;
    const HRESULT hr = d_.device->CreateTexture2D(&staging_desc, nullptr, &d_.staging);
    if (FAILED(hr)) {
      return directx_error(fmt::format("staging: {}", win::hresult_text(hr)));
    }
    if (!d_.staging) {
      return directx_error("staging missing");
    }
    return {};
  }

  Duplication d_;
  std::uint32_t output_index_;
};

}  // namespace

DesktopResult<std::unique_ptr<ScreenCapture>> open_screen_capture(std::uint32_t output_index) {
  auto opened = open_duplication(output_index);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return std::make_unique<DxgiScreenCapture>(std::move(*opened), output_index);
}

}  // namespace vx::capture

namespace vx::capture {

// DXGI, WASAPI and the input functions need no process-wide set-up; COM is
// initialised by each thread that opens a sound device.
void init_desktop_threads() {}

}  // namespace vx::capture
