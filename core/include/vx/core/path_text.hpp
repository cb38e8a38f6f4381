#pragma once
// File names as the program's texts carry them (UTF-8: the wire, the interface, the
// profile) and as the file system takes them (bytes on Linux, UTF-16 on Windows).
// Converting through std::filesystem::path's own narrow-string constructor would
// use the Windows code page instead, mangling any name outside it. Pure functions,
// callable from any thread; they never throw.
#include <filesystem>
#include <string>
#include <string_view>

namespace vx {

// Each ill-formed sequence of the text becomes U+FFFD where the system wants UTF-16.
std::filesystem::path path_from_utf8(std::string_view text);

// Each unpaired surrogate of a UTF-16 name becomes U+FFFD.
std::string utf8_from_path(const std::filesystem::path& path);

// The two conversions themselves, with U+FFFD for what cannot be converted.
std::u16string utf16_from_utf8(std::string_view text);
std::string utf8_from_utf16(std::u16string_view text);

}  // namespace vx
