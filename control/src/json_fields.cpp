/*
 * Typed lookups of one key in a JSON object. Each returns nothing when the value is not an object,
 * when the key is missing or when the value has another type, so callers never meet a type
 * exception.
 */
#include "vx/control/json_fields.hpp"

namespace vx {
namespace {

const nlohmann::json* field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> json_string(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = field(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<bool> json_bool(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = field(object, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

std::string json_string_or_empty(const nlohmann::json& object, std::string_view key) {
  // A missing key and a non-string value both give "", so callers cannot tell them apart from a
  // real empty string.
  return json_string(object, key).value_or(std::string());
}

}  // namespace vx
