#pragma once
// Readable descriptions of OpenH264's numeric results, for "encode: {}" and friends.
#include <string>

namespace vx::codec {

std::string describe_encoder_status(int status);
std::string describe_decoder_state(int state);

}  // namespace vx::codec
