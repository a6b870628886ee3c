/*
 * Converts a JSON value to an integer, a flag or a text by switching on its stored type; null
 * becomes 0, false or an empty text instead of a failure.
 */
#include "JsonConvert.h"

#include <cmath>
#include <limits>

namespace JsonConvert {

// Strings, lists and objects are refused, even a string of digits such as "12".
std::optional<int32_t> ToInt(const Json::Value &value)
{
    constexpr int64_t low = std::numeric_limits<int32_t>::min();
    constexpr int64_t high = std::numeric_limits<int32_t>::max();
    switch (value.type()) {
    case Json::nullValue:
        return 0;
    case Json::booleanValue:
        return value.asBool() ? 1 : 0;
    case Json::intValue: {
        const int64_t n = value.asInt64();
        if (n < low || n > high)
            return std::nullopt;
        return static_cast<int32_t>(n);
    }
    case Json::uintValue: {
        const uint64_t n = value.asUInt64();
        if (n > static_cast<uint64_t>(high))
            return std::nullopt;
        return static_cast<int32_t>(n);
    }
    case Json::realValue: {
        // NaN fails both comparisons and so is refused as well.
        const double truncated = std::trunc(value.asDouble());
        // The range is tested after truncation, so 2147483647.9 is taken as 2147483647 while
        // 2147483648.0 is refused. Testing before the cast matters because an out-of-range cast is
        // undefined.
        if (!(truncated >= static_cast<double>(low) && truncated <= static_cast<double>(high)))
            return std::nullopt;
        return static_cast<int32_t>(truncated);
    }
    default:
        return std::nullopt;
    }
}

std::optional<bool> ToBool(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
        return false;
    case Json::booleanValue:
        return value.asBool();
    case Json::intValue:
        return value.asInt64() != 0;
    case Json::uintValue:
        return value.asUInt64() != 0;
    case Json::realValue:
        return value.asDouble() != 0.0;
    case Json::stringValue:
        // Only emptiness counts, so the text "false" converts to true.
        return !value.asString().empty();
    case Json::arrayValue:
    case Json::objectValue:
        return value.size() != 0;
    }
    return std::nullopt;
}

// Numbers, lists and objects are refused; a number is not turned into its digits.
std::optional<std::string> ToText(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
        return std::string();
    case Json::booleanValue:
        return std::string(value.asBool() ? "true" : "false");
    case Json::stringValue:
        return value.asString();
    default:
        return std::nullopt;
    }
}

} // namespace JsonConvert
