#pragma once
// The plain error of the system: a display text. Subsystems with an error family of
// their own (network, codec, desktop) define richer types and convert to this one
// where the text reaches the user.
#include <expected>
#include <string>
#include <utility>

namespace vx {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace vx
