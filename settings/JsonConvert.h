#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

// The conversions the settings loader applies to stored values. They are
// fixed here rather than left to the JSON library, whose own conversions
// differ between versions; an empty result means the value cannot be taken.
namespace JsonConvert {

std::optional<int32_t> ToInt(const Json::Value &value);
std::optional<bool> ToBool(const Json::Value &value);
std::optional<std::string> ToText(const Json::Value &value);

} // namespace JsonConvert
