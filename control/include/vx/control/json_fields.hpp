#pragma once
// Lenient readers for control-plane answers: a field that is missing, or whose
// JSON type is wrong, counts as absent and yields the caller's default.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vx {

std::optional<std::string> json_string(const nlohmann::json& object, std::string_view key);
std::optional<bool> json_bool(const nlohmann::json& object, std::string_view key);

// The string field, or "" when absent.
std::string json_string_or_empty(const nlohmann::json& object, std::string_view key);

}  // namespace vx
