#pragma once
// Text conversions between the forms other X11 programs hand us and the UTF-8 the
// rest of the system trusts. Pure functions, usable from any thread.
#include <span>
#include <string>
#include <string_view>

namespace vx::capture::x11 {

// Every ill-formed sequence (a maximal invalid subpart) becomes U+FFFD, so text
// from a careless program can still be pasted instead of being refused.
std::string sanitize_utf8(std::span<const unsigned char> bytes);

// STRING is ISO 8859-1 by the X11 conventions.
std::string latin1_to_utf8(std::span<const unsigned char> bytes);

// For STRING requests: characters outside Latin-1 become '?'. Expects valid UTF-8.
std::string utf8_to_latin1(std::string_view text);

}  // namespace vx::capture::x11
