#pragma once
// The error of creating an encoder or a decoder. Its display form carries the
// "codec: " prefix for library failures; an unusable picture size has a fixed text.
#include <expected>
#include <string>
#include <utility>

namespace vx::codec {

struct CodecError {
  enum class Kind { UnsupportedSize, Codec };

  Kind kind = Kind::Codec;
  std::string text;

  std::string display() const {
    return kind == Kind::UnsupportedSize ? std::string("unsupported size") : "codec: " + text;
  }

  friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

inline std::unexpected<CodecError> unsupported_size() {
  return std::unexpected<CodecError>(CodecError{CodecError::Kind::UnsupportedSize, {}});
}

inline std::unexpected<CodecError> codec_error(std::string text) {
  return std::unexpected<CodecError>(CodecError{CodecError::Kind::Codec, std::move(text)});
}

}  // namespace vx::codec
