#pragma once
// A stand-in encoder transform, registered in this process only, so the encoder's own
// path (activation, type negotiation, sample filling, output rewriting, closing) runs
// under Wine, which has no hardware encoder. The test sets what the transform accepts
// and emits, and reads back what it was given.
//
// Used on the test's thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mf.hpp"

namespace vx::native::testing {

using win::ComPtr;

struct FakeTransformState {
  // What the transform does.
  std::vector<GUID> accepted_inputs;          // input subtypes it takes
  std::vector<std::uint8_t> sequence_header;  // MF_MT_MPEG_SEQUENCE_HEADER of its output type
  int nal_length_size = 4;                    // 0: Annex-B output, else length-prefixed
  bool provides_samples = false;
  // Asynchronous: it asks for input and announces output through events (and only
  // answers input with an output event when `announces_output` is set).
  bool asynchronous = false;
  bool announces_output = true;
  // Its first output is a format change; once the offered type is taken, its output
  // type carries `header_after_change`.
  bool changes_format = false;
  std::vector<std::uint8_t> header_after_change;

  // What it was given.
  std::vector<GUID> input_tries;               // subtypes offered to SetInputType, in order
  std::vector<std::uint32_t> output_profiles;  // MF_MT_MPEG2_PROFILE of each output type offered
  std::vector<MFT_MESSAGE_TYPE> messages;
  std::vector<std::vector<std::uint8_t>> inputs;  // each input sample's bytes
  std::vector<LONGLONG> times;
  std::vector<bool> clean_points;
  ComPtr<IMFAttributes> attributes;  // the transform's own attribute store
  int need_input_events = 0;         // METransformNeedInput events sent
  // References to the transform. The activation object keeps one of its own until it
  // goes (Wine's keeps it for good), so an encoder that let go leaves at most that one.
  int refs = 0;

  // The bytes of the units the transform emits for input `n`, before framing.
  static std::vector<std::vector<std::uint8_t>> units(std::size_t n);
};

// Registers the stand-in as a local H.264 encoder named `name` and returns its
// activation object as an enumeration hands it out; unregistered when the returned
// owner goes away.
class FakeTransformRegistration {
 public:
  FakeTransformRegistration(std::shared_ptr<FakeTransformState> state, const wchar_t* name);
  ~FakeTransformRegistration();
  FakeTransformRegistration(const FakeTransformRegistration&) = delete;
  FakeTransformRegistration& operator=(const FakeTransformRegistration&) = delete;

  IMFActivate* activate() const { return activate_.Get(); }

 private:
  ComPtr<IClassFactory> factory_;
  ComPtr<IMFActivate> activate_;
};

}  // namespace vx::native::testing
