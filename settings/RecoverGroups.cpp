/*
 * Pulls the group strings out of settings text without parsing it as JSON, so text that is damaged
 * elsewhere can still give up its list. RecoverGroups finds the key by plain search, then steps
 * one position through colon, bracket, strings and commas. String decodes each entry with Hex4 and
 * AppendUtf8, and the first thing that does not fit ends the walk with the groups gathered so far.
 */
#include "RecoverGroups.h"

#include <cctype>
#include <optional>

namespace {

// Picks one to four bytes by the size of the code. 0xe9 takes two: 0xc0 | 3 gives 0xc3, and 0x80 |
// 0x29 gives 0xa9.
void AppendUtf8(std::string &out, unsigned code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Needs exactly four hex digits in either case: "00e9" gives 233, while a short or signed number
// gives none.
std::optional<unsigned> Hex4(const std::string &text, size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                               : std::tolower(c) - 'a' + 10);
    }
    return value;
}

// The string that starts at the quote `at`; `at` moves past its closing
// quote. None when the text ends inside it or holds a broken escape.
std::optional<std::string> String(const std::string &text, size_t &at)
{
    // `at` moves only on success; a failed string leaves it on the opening quote.
    std::string out;
    for (size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            at = i + 1;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size())
            return std::nullopt;
        switch (text[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto code = Hex4(text, i + 1);
            if (!code)
                return std::nullopt;
            // Stops on the last hex digit, as the loop's own increment takes the next step.
            i += 4;
            // A surrogate pair makes one character.
            if (*code >= 0xd800 && *code < 0xdc00 && i + 2 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u') {
                if (const auto low = Hex4(text, i + 3); low && *low >= 0xdc00 && *low < 0xe000) {
                    // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 =
                    // 0x1f600.
                    code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
                    // Skips the second escape: backslash, u and four digits.
                    i += 6;
                }
            }
            AppendUtf8(out, *code);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void SkipSpace(const std::string &text, size_t &at)
{
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
}

} // namespace

std::vector<std::string> RecoverGroups(const std::string &text)
{
    const size_t multicast = text.find("\"multicast\"");
    // Starting at "multicast" passes over an earlier "groups" key; without that name the search
    // covers the whole text.
    size_t at = text.find("\"groups\"", multicast == std::string::npos ? 0 : multicast);
    if (at == std::string::npos)
        return {};
    // The length of the key with both its quotes.
    at += 8;
    SkipSpace(text, at);
    if (at >= text.size() || text[at] != ':')
        return {};
    ++at;
    SkipSpace(text, at);
    if (at >= text.size() || text[at] != '[')
        return {};
    ++at;
    std::vector<std::string> groups;
    for (;;) {
        SkipSpace(text, at);
        // The closing bracket, the end of the text and an entry that is no string all end the list
        // here.
        if (at >= text.size() || text[at] != '"')
            return groups;
        const auto group = String(text, at);
        if (!group)
            return groups;
        groups.push_back(*group);
        SkipSpace(text, at);
        if (at >= text.size() || text[at] != ',')
            return groups;
        ++at;
    }
}
