#pragma once
// The Media Foundation encoder behind an MfEncoder handle: opening (adapter search,
// transform activation, type negotiation) and the record the encode calls work on.
//
// Ownership: the record owns the transform and, when the transform took it, the
// Direct3D device and its manager; mfenc_close deletes it. Threading: one record is
// used by one thread at a time (the host session thread).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "annexb.hpp"
#include "mf.hpp"
#include "mf_rules.hpp"

struct MfEncoder {
  // Declared so that destruction releases the transform first and the device last.
  vx::native::win::ComPtr<ID3D11Device> device;
  vx::native::win::ComPtr<ID3D11DeviceContext> context;
  vx::native::win::ComPtr<IMFDXGIDeviceManager> manager;
  vx::native::win::ComPtr<IMFMediaEventGenerator> events;  // asynchronous transforms only
  vx::native::win::ComPtr<IMFTransform> transform;
  vx::native::win::ComPtr<ICodecAPI> codec_api;  // null when the transform has none

  int width = 0;
  int height = 0;
  int codec = 1;
  int chroma = 1;
  bool asynchronous = false;
  vx::native::InputFormat input = vx::native::InputFormat::Nv12;
  std::int64_t sample_time = 0;  // 100-ns units
  vx::native::SequenceHeader header;
  bool header_sent = false;
  std::string label;

  MfEncoder() = default;
  MfEncoder(const MfEncoder&) = delete;
  MfEncoder& operator=(const MfEncoder&) = delete;
  // Ends the stream and lets go of the device before the members are released.
  ~MfEncoder();
};

namespace vx::native::win {

struct EncoderRequest {
  int width = 0;
  int height = 0;
  int bitrate = 0;
  bool allow444 = false;
  int ceiling = 3;  // 1-3
};

// The Direct3D device (and its Media Foundation manager) a transform may encode on; all
// null when the adapter gave none.
struct EncoderDevice {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IMFDXGIDeviceManager> manager;
};

// Activates one enumerated transform as an encoder of `codec` (1-3) and negotiates its
// types; null when it is the platform's software H.264 encoder or takes none of our
// types (the activation object is then shut down).
std::unique_ptr<MfEncoder> activate_encoder(IMFActivate* activate, int codec,
                                            const EncoderDevice& device,
                                            const EncoderRequest& request);

// The best hardware encoder not above the ceiling, on the default adapter and then on
// each adapter in turn; null when there is none (explained on standard error when
// VX_CODEC_DEBUG is set). Media Foundation must have been started.
std::unique_ptr<MfEncoder> open_hardware_encoder(const EncoderRequest& request);

// The parameter sets of the transform's current output type, in Annex-B form (empty
// when it names none).
SequenceHeader read_sequence_header(IMFTransform* transform, int codec);

// Waits for an asynchronous transform's event of type `wanted`, polling; other events
// taken meanwhile are dropped. False on a failed event or when `limit` passes.
bool wait_for_event(IMFMediaEventGenerator* events, MediaEventType wanted,
                    std::chrono::milliseconds limit);

}  // namespace vx::native::win
