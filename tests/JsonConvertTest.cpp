/*
 * Checks three conversions of a parsed JSON value, to an integer, a boolean and a text, against
 * one table. The text of each row is parsed afresh and the same value goes to all three, so a row
 * states everything that one kind of value may become.
 */
#include <gtest/gtest.h>

#include <json/reader.h>

#include "JsonConvert.h"

namespace {

// Malformed text throws with the parser's message, so a mistyped row ends the test and is not
// compared as a null value.
Json::Value Parse(const std::string &text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw std::runtime_error(errors);
    return value;
}

// An empty optional means the conversion yields no value, which is not the same as zero or empty
// text: null gives 0 and "", while the empty string gives no integer. Fractions are cut towards
// zero before the range counts, so 2147483647.9 gives 2147483647.
struct Row {
    const char *json;
    std::optional<int32_t> asInt;
    std::optional<bool> asBool;
    std::optional<std::string> asText;
};

// Every row of the loader's conversion table, with the values at its edges.
const Row rows[] = {
    {"null", 0, false, ""},
    {"true", 1, true, "true"},
    {"false", 0, false, "false"},
    {"0", 0, false, std::nullopt},
    {"-7", -7, true, std::nullopt},
    {"2147483647", 2147483647, true, std::nullopt},
    {"-2147483648", INT32_MIN, true, std::nullopt},
    {"2147483648", std::nullopt, true, std::nullopt},
    {"-2147483649", std::nullopt, true, std::nullopt},
    {"18446744073709551615", std::nullopt, true, std::nullopt},
    {"400.7", 400, true, std::nullopt},
    {"-400.7", -400, true, std::nullopt},
    {"0.0", 0, false, std::nullopt},
    {"1e3", 1000, true, std::nullopt},
    {"2147483647.9", 2147483647, true, std::nullopt},
    {"3e9", std::nullopt, true, std::nullopt},
    {"\"\"", std::nullopt, false, ""},
    {"\"x\"", std::nullopt, true, "x"},
    {"\"12\"", std::nullopt, true, "12"},
    {"[]", std::nullopt, false, std::nullopt},
    {"[0]", std::nullopt, true, std::nullopt},
    {"{}", std::nullopt, false, std::nullopt},
    {"{\"a\":1}", std::nullopt, true, std::nullopt},
};

TEST(JsonConvert, EveryKindOfStoredValue)
{
    for (const Row &row : rows) {
        // Names the row's JSON in a failure, since the three checks below are the same lines for
        // all rows.
        SCOPED_TRACE(row.json);
        const Json::Value value = Parse(row.json);
        EXPECT_EQ(JsonConvert::ToInt(value), row.asInt);
        EXPECT_EQ(JsonConvert::ToBool(value), row.asBool);
        EXPECT_EQ(JsonConvert::ToText(value), row.asText);
    }
}

} // namespace
