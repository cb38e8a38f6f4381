/*
 * Prefixes an error's text with the name of its kind; a kind the switch does not name returns the
 * bare text.
 */
#include "vx/capture/desktop_error.hpp"

namespace vx::capture {

std::string DesktopError::display() const {
  switch (kind) {
    case Kind::DirectX:
      return "directx: " + text;
    case Kind::Audio:
      return "audio: " + text;
    case Kind::Input:
      return "input: " + text;
    case Kind::Display:
      return "x11: " + text;
  }
  return text;
}

}  // namespace vx::capture
