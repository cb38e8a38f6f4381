#pragma once
// "{}" templates. Compile-time templates use fmt::format directly; this is for
// templates held as data (error texts, UI strings), which must never throw.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vx {

template <typename... Args>
std::string fill(std::string_view tmpl, const Args&... args) {
  try {
    return fmt::vformat(tmpl, fmt::make_format_args(args...));
  } catch (const fmt::format_error&) {
    return std::string(tmpl);
  }
}

}  // namespace vx
