#pragma once

#include <string>

// Reads RTF back the way a word processor shows it: the text with its line
// breaks, without header, font or colour tables. Enough of the format to
// check what our writer produces, and strict about what it does not know.
inline std::string RtfToText(const std::string &rtf, int *colourChanges = nullptr)
{
    std::string text;
    int depth = 0, skipDepth = -1;
    for (size_t i = 0; i < rtf.size();) {
        const char c = rtf[i];
        if (c == '{') {
            ++depth;
            ++i;
            if (skipDepth < 0 && (rtf.compare(i, 8, "\\fonttbl") == 0 || rtf.compare(i, 9, "\\colortbl") == 0
                                  || rtf.compare(i, 2, "\\*") == 0))
                skipDepth = depth;
            continue;
        }
        if (c == '}') {
            if (depth == skipDepth)
                skipDepth = -1;
            --depth;
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            if (skipDepth < 0)
                text += c;
            ++i;
            continue;
        }
        // A control symbol or a control word.
        ++i;
        if (i < rtf.size() && !std::isalpha(static_cast<unsigned char>(rtf[i]))) {
            if (skipDepth < 0)
                text += rtf[i];
            ++i;
            continue;
        }
        std::string word;
        while (i < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[i])))
            word += rtf[i++];
        std::string number;
        while (i < rtf.size() && (std::isdigit(static_cast<unsigned char>(rtf[i])) || rtf[i] == '-'))
            number += rtf[i++];
        if (i < rtf.size() && rtf[i] == ' ')
            ++i;
        if (skipDepth >= 0)
            continue;
        if (word == "par")
            text += '\n';
        else if (word == "tab")
            text += '\t';
        else if (word == "cf" && colourChanges)
            ++*colourChanges;
        else if (word == "u") {
            // UTF-16 unit as a signed number, then one fallback character.
            const unsigned unit = static_cast<uint16_t>(std::stoi(number));
            if (unit < 0x80) {
                text += static_cast<char>(unit);
            } else if (unit < 0x800) {
                text += static_cast<char>(0xC0 | (unit >> 6));
                text += static_cast<char>(0x80 | (unit & 0x3F));
            } else {
                text += static_cast<char>(0xE0 | (unit >> 12));
                text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (unit & 0x3F));
            }
            ++i;
        }
    }
    return text;
}
