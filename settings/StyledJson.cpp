/*
 * Turns a JSON value into the text of a settings file in two stages. A recursive renderer first
 * builds the whole document in one string with bare line feeds: its entry point sends non-empty
 * objects and arrays to their own methods, which call back into it for nested values, and
 * everything else to a plain scalar text. The methods share that string and a nesting depth, and
 * the string's last character decides whether a bracket starts a new line. Last, a single pass
 * over the finished text turns each line feed into CR LF.
 */
#include "StyledJson.h"

#include <cstdio>
#include <vector>

namespace {

// An array whose one-line text would be 73 characters long stays on one line; at 74 it is broken
// up. Neither the indent nor the key before it is counted.
constexpr size_t RightMargin = 74;
constexpr size_t IndentSize = 3;

std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string Scalar(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::intValue: return std::to_string(value.asInt64());
    case Json::uintValue: return std::to_string(value.asUInt64());
    case Json::realValue: {
        char text[32];
        // Seventeen significant digits are enough to read the same double back, at the price of
        // texts such as 0.10000000000000001 for 0.1.
        std::snprintf(text, sizeof text, "%.17g", value.asDouble());
        return text;
    }
    case Json::stringValue: return Quote(value.asString());
    case Json::arrayValue: return "[]";
    case Json::objectValue: return "{}";
    }
    return "null";
}

// Empty arrays and objects do not count: they are written as [] or {} like a scalar and do not
// force the array around them onto several lines.
bool IsContainer(const Json::Value &value)
{
    return (value.isArray() || value.isObject()) && !value.empty();
}

class Renderer {
public:
    std::string document;

    void Value(const Json::Value &value)
    {
        if (value.isObject() && !value.empty())
            Object(value);
        else if (value.isArray() && !value.empty())
            Array(value);
        else
            document += Scalar(value);
    }

private:
    // Raised after an opening bracket and lowered before the closing one, so that both stand at
    // the same indent.
    size_t depth = 0;

    // A new line at the current depth, unless the text so far ends in the
    // space after a key, where an opening bracket stays on the key's line.
    void WithIndent(const std::string &text)
    {
        if (!document.empty() && document.back() != ' ') {
            if (document.back() != '\n')
                document += '\n';
            document.append(depth * IndentSize, ' ');
        }
        document += text;
    }

    void Object(const Json::Value &value)
    {
        WithIndent("{");
        ++depth;
        const auto names = value.getMemberNames();
        for (size_t i = 0; i < names.size(); ++i) {
            WithIndent(Quote(names[i]));
            document += " : ";
            Value(value[names[i]]);
            // The comma directly follows the value, so the text no longer ends in a space and the
            // next key gets a new line.
            if (i + 1 < names.size())
                document += ',';
        }
        --depth;
        WithIndent("}");
    }

    // Expects at least one element, which Value ensures: size is unsigned, so size - 1 would wrap
    // round for an empty array.
    void Array(const Json::Value &value)
    {
        const Json::ArrayIndex size = value.size();
        std::vector<std::string> items;
        // Each element takes at least one character and a two-character separator, so 25 elements
        // (75) are too many whatever they hold, while 24 (72) still have to be measured.
        bool multiLine = size * 3 >= RightMargin;
        for (Json::ArrayIndex i = 0; i < size && !multiLine; ++i)
            multiLine = IsContainer(value[i]);
        if (!multiLine) {
            // Four characters for the brackets with their inner spaces and two for each separator.
            // For 1, 2, 3 that is 4 + 4, plus 3 for the digits: 11, the length of "[ 1, 2, 3 ]".
            size_t lineLength = 4 + (size - 1) * 2;
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                items.push_back(Scalar(value[i]));
                lineLength += items.back().size();
            }
            multiLine = lineLength >= RightMargin;
        }
        if (!multiLine) {
            document += "[ ";
            for (size_t i = 0; i < items.size(); ++i) {
                if (i > 0)
                    document += ", ";
                document += items[i];
            }
            document += " ]";
            return;
        }
        WithIndent("[");
        ++depth;
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            if (IsContainer(value[i]))
                Value(value[i]);
            else
                WithIndent(Scalar(value[i]));
            if (i + 1 < size)
                document += ',';
        }
        --depth;
        WithIndent("]");
    }
};

} // namespace

std::string RenderStyledJson(const Json::Value &root)
{
    Renderer renderer;
    renderer.Value(root);
    renderer.document += '\n';

    // Raw line feeds occur only as layout here, since strings escape theirs.
    std::string out;
    // The sixteenth on top is only a guess at the number of line breaks; with more of them the
    // string grows by itself.
    out.reserve(renderer.document.size() + renderer.document.size() / 16);
    for (const char c : renderer.document) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}
