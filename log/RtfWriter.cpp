/*
 * Turns coloured UTF-8 runs into one RTF string. RenderRtf gathers the distinct colours first,
 * because the colour table stands ahead of the text that refers to it by position. Each run then
 * passes through AppendText, which decodes it character by character and escapes what RTF would
 * read as markup.
 */
#include "RtfWriter.h"

#include <algorithm>
#include <cstdio>

namespace {

// Decodes one UTF-8 sequence; a malformed byte stands for itself (Latin-1).
char32_t NextCodePoint(const std::string &text, size_t &i)
{
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
    // fail the lead tests.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return lead;
    }
    // Keeps the lead byte's payload bits, then adds six per continuation byte: E2 82 AC gives 2,
    // 0x82, 0x20AC.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) >> 6) != 2) {
            ++i;
            return lead;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return code;
}

void AppendUnicode(std::string &out, char32_t code)
{
    // RTF takes a signed 16-bit number per UTF-16 unit, then a fallback character.
    const auto unit = [&out](unsigned value) {
        out += "\\u" + std::to_string(static_cast<int16_t>(value)) + "?";
    };
    if (code > 0xFFFF) {
        // Surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
        code -= 0x10000;
        unit(0xD800 + (code >> 10));
        unit(0xDC00 + (code & 0x3FF));
    } else {
        unit(code);
    }
}

void AppendText(std::string &out, const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const char32_t code = NextCodePoint(text, i);
        if (code == '\\' || code == '{' || code == '}') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\n') {
            out += "\\par\n";
        } else if (code == '\t') {
            // The blank ends the control word and is not shown.
            out += "\\tab ";
        } else if (code < 0x20) {
            // Other control characters have no meaning in a text view.
        } else if (code < 0x80) {
            out += static_cast<char>(code);
        } else {
            AppendUnicode(out, code);
        }
    }
}

} // namespace

std::string RenderRtf(const std::vector<RtfRun> &runs, const std::string &fontFace, int pointSize)
{
    std::vector<uint32_t> colours;
    for (const RtfRun &run : runs)
        if (!run.defaultColour && std::find(colours.begin(), colours.end(), run.rgb) == colours.end())
            colours.push_back(run.rgb);

    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl{\\f0\\fmodern ";
    AppendText(out, fontFace);
    out += ";}}\n{\\colortbl ;";
    for (const uint32_t rgb : colours) {
        char entry[48];
        std::snprintf(entry, sizeof entry, "\\red%u\\green%u\\blue%u;", (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
        out += entry;
    }
    out += "}\n\\viewkind4\\pard\\f0\\fs" + std::to_string(pointSize * 2) + " ";

    // Colour 0 is the reader's default ("auto") colour.
    size_t current = 0;
    for (const RtfRun &run : runs) {
        // Table positions start at 1, after the empty entry. Red, default, red writes \cf1, \cf0,
        // \cf1.
        const size_t index =
            run.defaultColour ? 0 : std::find(colours.begin(), colours.end(), run.rgb) - colours.begin() + 1;
        if (index != current) {
            out += "\\cf" + std::to_string(index) + " ";
            current = index;
        }
        AppendText(out, run.text);
    }
    out += "\n}\n";
    return out;
}
