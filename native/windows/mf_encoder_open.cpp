// Finding a vendor's hardware encoder through Media Foundation: per adapter a Direct3D
// device for the transform to work on, the codecs from the ceiling down, the enumerated
// transforms in the platform's order, and the first that takes our media types wins.
#include <wmcodecdsp.h>

#include <optional>
#include <thread>
#include <vector>

#include "debug.hpp"
#include "mf_encoder.hpp"

namespace vx::native::win {

namespace {

constexpr const char* kTag = "mfenc";
// Frame rate written into every media type as 120/1, which matches the 1/120 s duration the encode
// calls stamp on each sample.
constexpr int kFrameRate = 120;
// Adapters reporting this vendor id are skipped in search_adapter before any device is made for
// them.
constexpr UINT kMicrosoftSoftwareAdapter = 0x1414;
// Upper bound on the adapter indices open_hardware_encoder walks; the walk also ends at the first
// index EnumAdapters refuses.
constexpr int kMaxAdapters = 16;
// Length limit handed to to_utf8 for a transform's friendly name.
constexpr std::size_t kMaxFriendlyName = 160;

// Not in the compiler's headers: the attribute MFTEnum2 filters by adapter with.
constexpr GUID kEnumAdapterLuid = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

using MftEnum2 = HRESULT(WINAPI*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*,
                                  const MFT_REGISTER_TYPE_INFO*, IMFAttributes*, IMFActivate***,
                                  UINT32*);

// MFTEnum2 exists from Windows 10 1703 on; older systems enumerate without the adapter.
MftEnum2 find_mftenum2() {
  // Looked up once per process; function-local static initialisation is thread-safe.
  // GetModuleHandleW only finds an already loaded mfplat and takes no reference, so the result is
  // null when mfplat is not loaded or lacks the export, and enumerate then uses MFTEnumEx alone.
  static const MftEnum2 fn = [] {
    HMODULE mfplat = GetModuleHandleW(L"mfplat.dll");
    FARPROC proc = mfplat != nullptr ? GetProcAddress(mfplat, "MFTEnum2") : nullptr;
    return reinterpret_cast<MftEnum2>(reinterpret_cast<void (*)()>(proc));
  }();
  return fn;
}

// Codec numbers: 3 is AV1, 2 is HEVC, and 1 or any other value is H.264.
const GUID& codec_subtype(int codec) {
  switch (codec) {
    case 3:
      return MFVideoFormat_AV1;
    case 2:
      return MFVideoFormat_HEVC;
    default:
      return MFVideoFormat_H264;
  }
}

// Nv12 and any format not listed map to NV12.
const GUID& input_subtype(InputFormat f) {
  switch (f) {
    case InputFormat::Ayuv:
      return MFVideoFormat_AYUV;
    case InputFormat::Rgb32:
      return MFVideoFormat_RGB32;
    case InputFormat::Argb32:
      return MFVideoFormat_ARGB32;
    default:
      return MFVideoFormat_NV12;
  }
}

// Returns all-null members when no device or no manager could be made; activate_encoder then gives
// the transform no manager. D3D11CreateDevice needs driver type UNKNOWN when an adapter is named
// and HARDWARE when it is null.
EncoderDevice make_device(IDXGIAdapter* adapter) {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  const D3D_DRIVER_TYPE type =
      adapter != nullptr ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE;
  EncoderDevice d;
  // Video support is asked for first; a driver that refuses it still gets a BGRA-capable device
  // from the second try.
  for (UINT flags : {UINT{D3D11_CREATE_DEVICE_VIDEO_SUPPORT | D3D11_CREATE_DEVICE_BGRA_SUPPORT},
                     UINT{D3D11_CREATE_DEVICE_BGRA_SUPPORT}}) {
    if (SUCCEEDED(D3D11CreateDevice(adapter, type, nullptr, flags, levels, 2, D3D11_SDK_VERSION,
                                    &d.device, nullptr, &d.context))) {
      break;
    }
  }
  if (!d.device) {
    return {};
  }
  UINT token = 0;
  // The token from MFCreateDXGIDeviceManager must be passed back to ResetDevice to bind this
  // device to the manager.
  if (FAILED(MFCreateDXGIDeviceManager(&token, &d.manager)) ||
      FAILED(d.manager->ResetDevice(d.device.Get(), token))) {
    return {};  // the transform then works on its own
  }
  return d;
}

// The attributes shared by input and output types: size, 120 fps, square pixels, progressive.
ComPtr<IMFMediaType> video_type(const GUID& subtype, const EncoderRequest& r) {
  ComPtr<IMFMediaType> type;
  if (FAILED(MFCreateMediaType(&type)) ||
      FAILED(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
      FAILED(type->SetGUID(MF_MT_SUBTYPE, subtype)) ||
      FAILED(MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, r.width, r.height)) ||
      FAILED(MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, kFrameRate, 1)) ||
      FAILED(MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1)) ||
      FAILED(type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive))) {
    return nullptr;
  }
  return type;
}

// Adds the target bitrate and marks samples as not all independent, because the output carries
// inter-predicted frames. The profile is set only when output_profile names one for this codec and
// input pair.
ComPtr<IMFMediaType> output_type(int codec, InputFormat input, const EncoderRequest& r) {
  auto type = video_type(codec_subtype(codec), r);
  if (!type || FAILED(type->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(r.bitrate))) ||
      FAILED(type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 0))) {
    return nullptr;
  }
  if (const auto profile = output_profile(codec, input);
      profile && FAILED(type->SetUINT32(MF_MT_MPEG2_PROFILE, *profile))) {
    return nullptr;
  }
  return type;
}

// Output then input, and if the transform wants them the other way round, input first.
bool set_types(IMFTransform* t, int codec, InputFormat input, const EncoderRequest& r) {
  const auto in = video_type(input_subtype(input), r);
  const auto out = output_type(codec, input, r);
  if (!in || !out) {
    return false;
  }
  // Output first; if that order fails partway, the second attempt sets input first and then the
  // output again.
  if (SUCCEEDED(t->SetOutputType(0, out.Get(), 0)) && SUCCEEDED(t->SetInputType(0, in.Get(), 0))) {
    return true;
  }
  return SUCCEEDED(t->SetInputType(0, in.Get(), 0)) && SUCCEEDED(t->SetOutputType(0, out.Get(), 0));
}

// With allow444 set, the 4:4:4-capable list from input_formats(true) is tried first and then the
// list from input_formats(false). Without it the break stops the loop after one pass, so the same
// list is not tried twice.
std::optional<InputFormat> negotiate(IMFTransform* t, int codec, const EncoderRequest& r) {
  for (bool allow444 : {r.allow444, false}) {
    for (InputFormat f : input_formats(allow444)) {
      if (set_types(t, codec, f, r)) {
        return f;
      }
    }
    if (!r.allow444) {
      break;
    }
  }
  return std::nullopt;
}

std::string friendly_name(IMFActivate* activate) {
  wchar_t* name = nullptr;
  UINT32 length = 0;
  // GetAllocatedString allocates the string with CoTaskMemAlloc, hence the CoTaskMemFree below; a
  // missing name yields an empty string.
  if (FAILED(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length))) {
    return {};
  }
  std::string utf8 = to_utf8(name, kMaxFriendlyName);
  CoTaskMemFree(name);
  return utf8;
}

// The transform's own low-latency switch, set once more through its codec interface:
// some vendor transforms read only that one.
void request_low_latency(ICodecAPI* api) {
  if (api == nullptr) {
    return;
  }
  // The SetValue result is ignored: a transform without this property still encodes.
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  api->SetValue(&CODECAPI_AVLowLatencyMode, &on);
}

void set_d3d_manager(IMFTransform* t, IMFDXGIDeviceManager* manager) {
  // A null manager detaches the transform from any device it was given.
  t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager));
}

}  // namespace

std::unique_ptr<MfEncoder> activate_encoder(IMFActivate* activate, int codec,
                                            const EncoderDevice& device, const EncoderRequest& r) {
  GUID clsid{};
  // If the CLSID cannot be read, the transform is still tried.
  if (SUCCEEDED(activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) &&
      clsid == CLSID_CMSH264EncoderMFT) {
    return nullptr;  // the platform's software encoder is no better than ours
  }
  auto e = std::make_unique<MfEncoder>();
  if (FAILED(activate->ActivateObject(IID_PPV_ARGS(&e->transform)))) {
    return nullptr;
  }
  ComPtr<IMFAttributes> attributes;
  if (SUCCEEDED(e->transform->GetAttributes(&attributes))) {
    // An asynchronous transform rejects calls until it is unlocked. Its event generator comes from
    // As; if that fails, events stays null and every wait_for_event on it returns false at once.
    if (MFGetAttributeUINT32(attributes.Get(), MF_TRANSFORM_ASYNC, 0) != 0) {
      attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
      e->asynchronous = true;
      e->transform.As(&e->events);
    }
    attributes->SetUINT32(MF_LOW_LATENCY, 1);
  }
  if (device.manager) {
    set_d3d_manager(e->transform.Get(), device.manager.Get());
  }
  // (The compiler's headers give ICodecAPI no uuidof binding: asked for by its IID.)
  e->transform->QueryInterface(IID_ICodecAPI,
                               reinterpret_cast<void**>(e->codec_api.ReleaseAndGetAddressOf()));
  request_low_latency(e->codec_api.Get());

  // When no type is taken with the device attached, the manager is detached and negotiation
  // retried in system memory; keep_device then stops the device from being stored.
  auto input = negotiate(e->transform.Get(), codec, r);
  bool keep_device = device.manager != nullptr;
  if (!input && keep_device) {
    set_d3d_manager(e->transform.Get(), nullptr);
    keep_device = false;
    input = negotiate(e->transform.Get(), codec, r);
  }
  if (!input) {
    // Interfaces are released before ShutdownObject so no reference to the transform outlives its
    // activation object.
    e->codec_api.Reset();
    e->events.Reset();
    e->transform.Reset();
    activate->ShutdownObject();
    return nullptr;
  }
  // The device is held only while the transform uses it; ~MfEncoder detaches the manager before
  // members are released.
  if (keep_device) {
    e->device = device.device;
    e->context = device.context;
    e->manager = device.manager;
  }
  // Streaming starts only after both types are set.
  e->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  e->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);

  e->width = r.width;
  e->height = r.height;
  e->codec = codec;
  e->input = *input;
  // AYUV input means 4:4:4 (chroma 3); every other input format is 4:2:0 (chroma 1).
  e->chroma = *input == InputFormat::Ayuv ? 3 : 1;
  e->label = encoder_label(vendor_tag(friendly_name(activate)), codec, e->chroma);
  // May be empty at this point; collect_output replaces it when a stream change brings different
  // parameter sets.
  e->header = read_sequence_header(e->transform.Get(), codec);
  // Waits up to 250 ms for the first NeedInput event; the result is ignored because encode waits
  // for NeedInput again before each frame.
  if (e->asynchronous) {
    wait_for_event(e->events.Get(), METransformNeedInput, std::chrono::milliseconds(250));
  }
  return e;
}

namespace {

// Up to three attempts, each made only if the list is still empty: MFTEnum2 filtered by the
// adapter's LUID, MFTEnumEx including asynchronous transforms, then MFTEnumEx without the
// asynchronous flag. Return codes are not checked; only the list's contents decide.
void enumerate(int codec, IDXGIAdapter* adapter, const LUID* luid, ActivateList& list) {
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, codec_subtype(codec)};
  const UINT32 flags =
      MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER;
  if (adapter != nullptr && luid != nullptr) {
    if (const MftEnum2 mftenum2 = find_mftenum2()) {
      ComPtr<IMFAttributes> filter;
      if (SUCCEEDED(MFCreateAttributes(&filter, 1)) &&
          SUCCEEDED(filter->SetBlob(kEnumAdapterLuid, reinterpret_cast<const UINT8*>(luid),
                                    sizeof(LUID)))) {
        mftenum2(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output, filter.Get(),
                 list.out_items(), list.out_count());
      }
    }
  }
  if (list.empty()) {
    MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output, list.out_items(),
              list.out_count());
  }
  if (list.empty()) {
    MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
              nullptr, &output, list.out_items(), list.out_count());
  }
}

// One adapter (null: the default one).
std::unique_ptr<MfEncoder> search_adapter(IDXGIAdapter* adapter, const EncoderRequest& r) {
  std::optional<LUID> luid;
  if (adapter != nullptr) {
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc)) || desc.VendorId == kMicrosoftSoftwareAdapter) {
      return nullptr;
    }
    luid = desc.AdapterLuid;
  }
  // One device per adapter, shared by every codec and transform tried here; activate_encoder
  // copies its pointers only into the encoder it keeps.
  const EncoderDevice device = make_device(adapter);
  // Codecs from the ceiling down: ceiling 2 tries HEVC and then H.264, and the first transform
  // accepted returns at once.
  for (int codec = r.ceiling; codec >= 1; --codec) {
    ActivateList list;
    enumerate(codec, adapter, luid ? &*luid : nullptr, list);
    for (IMFActivate* a : list.items()) {
      if (auto encoder = activate_encoder(a, codec, device, r)) {
        return encoder;
      }
    }
  }
  return nullptr;
}

}  // namespace

// Polls with MF_EVENT_FLAG_NO_WAIT and 1 ms sleeps until the deadline; for example, an 80 ms limit
// allows roughly 80 empty polls.
bool wait_for_event(IMFMediaEventGenerator* events, MediaEventType wanted,
                    std::chrono::milliseconds limit) {
  if (events == nullptr) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ComPtr<IMFMediaEvent> event;
    const HRESULT hr = events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (hr == MF_E_NO_EVENTS_AVAILABLE) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (FAILED(hr)) {
      return false;
    }
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    // An event carrying a failure status ends the wait with false, whatever its type.
    if (FAILED(event->GetType(&type)) || FAILED(event->GetStatus(&status)) || FAILED(status)) {
      return false;
    }
    if (type == wanted) {
      return true;
    }
    // The deadline is also checked after each unwanted event, so a steady stream of other events
    // cannot hold the caller past the limit.
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

SequenceHeader read_sequence_header(IMFTransform* t, int codec) {
  ComPtr<IMFMediaType> type;
  UINT32 size = 0;
  if (FAILED(t->GetOutputCurrentType(0, &type)) ||
      FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) {
    return {};
  }
  std::vector<std::uint8_t> blob(size);
  if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, &size))) {
    return {};
  }
  // GetBlob reports the size it actually wrote, which may be smaller than the size queried
  // earlier.
  blob.resize(size);
  return sequence_header(codec, blob);
}

std::unique_ptr<MfEncoder> open_hardware_encoder(const EncoderRequest& r) {
  // The default adapter comes first, with no LUID filter and a HARDWARE device; it may be tried
  // again below as an enumerated adapter.
  if (auto encoder = search_adapter(nullptr, r)) {
    return encoder;
  }
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) {
    debug_line(kTag, "no hardware MFT on default adapter");
    return nullptr;
  }
  for (UINT i = 0; i < kMaxAdapters; ++i) {
    ComPtr<IDXGIAdapter> adapter;
    // EnumAdapters fails once the index passes the last adapter, which ends the walk.
    if (FAILED(factory->EnumAdapters(i, &adapter))) {
      break;
    }
    if (auto encoder = search_adapter(adapter.Get(), r)) {
      return encoder;
    }
  }
  debug_line(kTag, "no vendor hardware encoder MFT");
  return nullptr;
}

}  // namespace vx::native::win
