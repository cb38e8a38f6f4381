/*
 * Provides a fake Media Foundation encoder transform, a class factory that makes it, and a
 * registration that installs the factory as a process-local H.264 encoder and fetches its
 * activation object. Every transform made by the factory shares one FakeTransformState. The test
 * presets its behaviour fields, and the transform appends whatever it is given. The encoder under
 * test drives the usual order: SetInputType and SetOutputType, then ProcessMessage
 * start-of-stream, then ProcessInput, which records the sample and marks output pending.
 * ProcessOutput then emits fixed units, framed as start codes or length prefixes. In asynchronous
 * mode the transform also queues need-input and have-output events on its own event queue.
 */
#include "fake_transform.hpp"

#include "stub_transform.hpp"

#include <algorithm>
#include <atomic>

namespace vx::native::testing {

using win::ActivateList;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Minimal COM reference counting that starts at 1, so the creator holds the first reference;
// deletes itself when the count reaches zero. QueryInterface is left to the derived class.
template <typename... Interfaces>
class Unknown : public Interfaces... {
 public:
  virtual ~Unknown() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      delete this;
    }
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Flattens the sample's buffers into one contiguous buffer and copies its bytes. Returns an empty
// vector if either step fails.
Bytes sample_bytes(IMFSample* sample) {
  ComPtr<IMFMediaBuffer> buffer;
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(sample->ConvertToContiguousBuffer(&buffer)) ||
      FAILED(buffer->Lock(&data, nullptr, &length))) {
    return {};
  }
  Bytes out(data, data + length);
  buffer->Unlock();
  return out;
}

// Reference counting comes from StubTransform, which is given the shared refs counter. The test
// reads that counter to see how many references remain.
class FakeTransform final : public StubTransform, public IMFMediaEventGenerator {
 public:
  explicit FakeTransform(std::shared_ptr<FakeTransformState> s)
      : StubTransform(s->refs), s_(std::move(s)) {
    // Each instance gets its own event queue, which the destructor shuts down.
    MFCreateEventQueue(&queue_);
  }
  ~FakeTransform() override { queue_->Shutdown(); }

  // Both bases declare AddRef and Release. Overriding them here routes both bases to
  // StubTransform's one count.
  ULONG STDMETHODCALLTYPE AddRef() override { return StubTransform::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return StubTransform::Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // The event generator is exposed only in asynchronous mode, so a synchronous fake looks like a
    // plain transform to the encoder.
    if (iid == IID_IMFMediaEventGenerator && s_->asynchronous) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
      AddRef();
      return S_OK;
    }
    return StubTransform::QueryInterface(iid, out);
  }

  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override {
    return queue_->GetEvent(flags, event);
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    return queue_->BeginGetEvent(callback, state);
  }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    return queue_->EndGetEvent(result, event);
  }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                       const PROPVARIANT* value) override {
    return queue_->QueueEventParamVar(type, extended, status, value);
  }

  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override {
    // CopyTo hands out a new reference to the shared store, so the test can read any attributes
    // the encoder set on the transform.
    return s_->attributes.CopyTo(out);
  }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = {};
    // cbSize is the buffer size a caller should allocate when the transform does not provide its
    // own samples.
    info->dwFlags = s_->provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
    info->cbSize = 4096;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    GUID subtype{};
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    // Every offered subtype is recorded, refused ones included, so input_tries shows the encoder's
    // negotiation order.
    s_->input_tries.push_back(subtype);
    const auto& ok = s_->accepted_inputs;
    if (std::find(ok.begin(), ok.end(), subtype) == ok.end()) {
      return MF_E_INVALIDMEDIATYPE;
    }
    input_ = type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    // Every output type is accepted. Its profile is recorded first, so the last entry is the
    // profile of the type in use.
    s_->output_profiles.push_back(MFGetAttributeUINT32(type, MF_MT_MPEG2_PROFILE, 0));
    output_ = type;
    // Once a stream change has been reported, setting the output type completes it. changed_ stops
    // further change errors, and the output type from then on carries header_after_change.
    if (change_announced_) {
      changed_ = true;
      s_->sequence_header = s_->header_after_change;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD i, IMFMediaType** out) override {
    // The only available type is a copy of the type already set, so none is offered before
    // SetOutputType.
    if (i > 0 || !output_) {
      return MF_E_NO_MORE_TYPES;
    }
    ComPtr<IMFMediaType> copy;
    MFCreateMediaType(&copy);
    output_->CopyAllItems(copy.Get());
    *out = copy.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType** out) override {
    if (!output_) {
      return MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    ComPtr<IMFMediaType> copy;
    MFCreateMediaType(&copy);
    output_->CopyAllItems(copy.Get());
    // The header goes on the copy rather than on output_, so a header swapped in after a format
    // change shows up on the next call.
    if (!s_->sequence_header.empty()) {
      copy->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, s_->sequence_header.data(),
                    static_cast<UINT32>(s_->sequence_header.size()));
    }
    *out = copy.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    s_->messages.push_back(message);
    // In asynchronous mode, start of stream sends the first need-input event.
    if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
      announce(METransformNeedInput);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    LONGLONG time = -1;
    sample->GetSampleTime(&time);
    s_->times.push_back(time);
    // A missing clean-point attribute is recorded as false.
    s_->clean_points.push_back(MFGetAttributeUINT32(sample, MFSampleExtension_CleanPoint, 0) != 0);
    s_->inputs.push_back(sample_bytes(sample));
    pending_ = true;
    if (s_->announces_output) {
      announce(METransformHaveOutput);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER* out,
                                          DWORD*) override {
    if (!pending_) {
      return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    // With changes_format set, the first output call reports a stream change. pending_ stays set,
    // so the unit comes out once the caller has set the type again.
    if (s_->changes_format && !changed_) {
      change_announced_ = true;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    pending_ = false;
    // Units are chosen by the index of the latest input. The first input gets units(0), an SEI and
    // an IDR slice; later inputs get one P slice each.
    const Bytes unit = framed(FakeTransformState::units(s_->inputs.size() - 1));
    ComPtr<IMFSample> sample = out->pSample;
    ComPtr<IMFMediaBuffer> buffer;
    // When providing samples, the transform allocates a sample and a buffer sized to the unit.
    // Otherwise it writes into the first buffer of the caller's sample.
    if (s_->provides_samples) {
      MFCreateSample(&sample);
      MFCreateMemoryBuffer(static_cast<DWORD>(unit.size()), &buffer);
      sample->AddBuffer(buffer.Get());
      // The local ComPtr drops its reference when it goes out of scope; the AddRef below leaves
      // one reference for the caller.
      out->pSample = sample.Get();
      sample->AddRef();  // the caller's now
    } else {
      sample->GetBufferByIndex(0, &buffer);
    }
    BYTE* data = nullptr;
    DWORD capacity = 0;
    buffer->Lock(&data, &capacity, nullptr);
    std::copy(unit.begin(), unit.end(), data);
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(unit.size()));
    // In asynchronous mode, every output is followed by a request for the next input.
    announce(METransformNeedInput);
    return S_OK;
  }

 private:
  void announce(MediaEventType type) {
    if (s_->asynchronous) {
      // Only need-input events are counted. In synchronous mode nothing is queued or counted.
      s_->need_input_events += type == METransformNeedInput ? 1 : 0;
      queue_->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr);
    }
  }

  Bytes framed(const std::vector<Bytes>& units) const {
    Bytes out;
    for (const auto& u : units) {
      // A size of 0 writes a 4-byte start code. Otherwise the unit's length is written big-endian
      // in that many bytes; for example, size 2 and a 5-byte unit give 00 05.
      if (s_->nal_length_size == 0) {
        out.insert(out.end(), {0, 0, 0, 1});
      } else {
        for (int i = s_->nal_length_size - 1; i >= 0; --i) {
          out.push_back(static_cast<std::uint8_t>(u.size() >> (8 * i)));
        }
      }
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  }

  std::shared_ptr<FakeTransformState> s_;
  ComPtr<IMFMediaEventQueue> queue_;
  ComPtr<IMFMediaType> input_, output_;
  bool pending_ = false;
  bool change_announced_ = false;
  bool changed_ = false;
};

class Factory final : public Unknown<IClassFactory> {
 public:
  explicit Factory(std::shared_ptr<FakeTransformState> s) : s_(std::move(s)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer != nullptr) {
      return CLASS_E_NOAGGREGATION;
    }
    const auto t = win::adopt(new FakeTransform(s_));
    return t->QueryInterface(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::shared_ptr<FakeTransformState> s_;
};

}  // namespace

std::vector<std::vector<std::uint8_t>> FakeTransformState::units(std::size_t n) {
  // The tag is the low byte of n, so units for different inputs differ.
  const auto tag = static_cast<std::uint8_t>(n);
  if (n == 0) {
    return {{0x06, 0x05, tag}, {0x65, 0x88, tag, 0xAA, 0xBB}};  // SEI, IDR slice
  }
  return {{0x41, 0x9A, tag, 0xCC}};  // one P slice
}

FakeTransformRegistration::FakeTransformRegistration(std::shared_ptr<FakeTransformState> state,
                                                     const wchar_t* name) {
  // The attribute store is created before any transform exists, so the encoder and the test see
  // the same store. MF_TRANSFORM_ASYNC is set on it only in asynchronous mode.
  MFCreateAttributes(&state->attributes, 4);
  if (state->asynchronous) {
    state->attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1);
  }
  // adopt takes over the factory's initial reference.
  factory_ = win::adopt<IClassFactory>(new Factory(state));
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  // If registration fails, activate_ stays null, and callers see that through activate().
  if (FAILED(MFTRegisterLocal(factory_.Get(), MFT_CATEGORY_VIDEO_ENCODER, name,
                              MFT_ENUM_FLAG_SYNCMFT, 0, nullptr, 1, &output))) {
    return;
  }
  ActivateList list;
  // Lists local synchronous video encoders with H.264 output and takes the first one the
  // enumeration returns.
  MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SYNCMFT, nullptr,
            &output, list.out_items(), list.out_count());
  if (list.empty()) {
    return;
  }
  activate_ = list.items()[0];
  // Wine's activation objects for local transforms carry no name; the system's do.
  UINT32 length = 0;
  if (FAILED(activate_->GetStringLength(MFT_FRIENDLY_NAME_Attribute, &length))) {
    activate_->SetString(MFT_FRIENDLY_NAME_Attribute, name);
  }
}

FakeTransformRegistration::~FakeTransformRegistration() {
  // The activation object is released before the factory is unregistered.
  activate_.Reset();
  MFTUnregisterLocal(factory_.Get());
}

}  // namespace vx::native::testing
