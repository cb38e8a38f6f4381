/*
 * Turns OpenH264's numeric results into text. Encoder statuses map one to one onto names, with a
 * numeric fallback. Decoder states are bit flags, which are listed in table order.
 */
#include "openh264_status.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <utility>

namespace vx::codec {

std::string describe_encoder_status(int status) {
  switch (status) {
    case cmInitParaError:
      return "invalid parameters";
    case cmMallocMemeError:
      return "out of memory";
    case cmInitExpected:
      return "encoder not initialised";
    case cmUnsupportedData:
      return "unsupported data";
    default:
      return fmt::format("error {}", status);
  }
}

// dsRefLost | dsBitstreamError gives "reference lost, bitstream error". A state with no known bit,
// including 0, or with an extra unknown bit also gets the whole raw value appended in hex.
std::string describe_decoder_state(int state) {
  static constexpr std::pair<int, const char*> kFlags[] = {
      {dsFramePending, "frame pending"},
      {dsRefLost, "reference lost"},
      {dsBitstreamError, "bitstream error"},
      {dsDepLayerLost, "dependent layer lost"},
      {dsNoParamSets, "no parameter sets"},
      {dsDataErrorConcealed, "data error concealed"},
      {dsRefListNullPtrs, "reference list broken"},
      {dsInvalidArgument, "invalid argument"},
      {dsInitialOptExpected, "decoder not initialised"},
      {dsOutOfMemory, "out of memory"},
      {dsDstBufNeedExpan, "picture too large for buffer"},
  };
  std::string text;
  int known = 0;
  for (const auto& [flag, name] : kFlags) {
    if ((state & flag) != 0) {
      text += text.empty() ? name : fmt::format(", {}", name);
      known |= flag;
    }
  }
  if (text.empty() || (state & ~known) != 0) {
    text += fmt::format("{}state 0x{:x}", text.empty() ? "" : ", ", state);
  }
  return text;
}

}  // namespace vx::codec
