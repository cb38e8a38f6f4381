#pragma once
// The error of the desktop facilities: screen, sound devices, input injection and
// the clipboard writer. One kind per area; the display form carries the area's
// prefix, which is how it reaches the user (host error, viewer error, status).
#include <expected>
#include <string>
#include <utility>

namespace vx::capture {

struct DesktopError {
  enum class Kind {
    DirectX,  // the Windows screen back-end
    Audio,
    Input,
    Display,  // the X11 screen back-end
  };

  Kind kind = Kind::DirectX;
  std::string text;

  std::string display() const;

  friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

template <typename T>
using DesktopResult = std::expected<T, DesktopError>;

inline std::unexpected<DesktopError> desktop_error(DesktopError::Kind kind, std::string text) {
  return std::unexpected<DesktopError>(DesktopError{kind, std::move(text)});
}

}  // namespace vx::capture
