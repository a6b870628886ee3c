#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One stretch of text in one colour, as UTF-8; "\n" ends a paragraph.
struct RtfRun {
    uint32_t rgb = 0; // 0xRRGGBB
    std::string text;
    // Written as the reader's own text colour; `rgb` is then not used.
    bool defaultColour = false;
};

// Writes runs as a small RTF document: header, one-font table, colour table,
// then the text. Backslashes and braces are escaped and every character
// outside ASCII is written as \uN?, so no text can turn into RTF control words.
std::string RenderRtf(const std::vector<RtfRun> &runs, const std::string &fontFace, int pointSize);
