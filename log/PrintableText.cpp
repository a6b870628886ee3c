/*
 * Decides whether text can be shown as it is, and rewrites the parts that cannot. Both public
 * functions step through the bytes with the same decoder and the same test for hidden characters,
 * so the yes-or-no answer and the rewriting agree. The check also skips runs of plain ASCII in
 * bulk and stops at the first offending character, while the rewriting copies or escapes one
 * character at a time until the size limit. No state is kept between calls.
 */
#include "PrintableText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence at text[at] and its code
// point, or 0 when the byte there starts none (overlong forms, surrogates
// and values past U+10FFFF included).
size_t Sequence(std::string_view text, size_t at, char32_t &point)
{
    // Unsigned, since a plain char may be negative and would fail the range tests below. `at` must
    // lie inside the text.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t low = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
        low = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        low = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        low = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 80 AE gives 0x2, then 0x80, then 0x202E.
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    // `low` catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
    if (point < low || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

bool Hidden(char32_t point, PrintableTabs tabs)
{
    if (point < 0x20)
        return !(point == '\t' && tabs == PrintableTabs::Kept);
    if (point < 0x7F)
        return false;
    return point <= 0xA0 || point == 0x061C || (point >= 0x200B && point <= 0x200F)
        || (point >= 0x2028 && point <= 0x202E) || (point >= 0x2060 && point <= 0x2069)
        || (point >= 0xFDD0 && point <= 0xFDEF) || point == 0xFEFF || (point >= 0xFFF9 && point <= 0xFFFB);
}

constexpr char Hex[] = "0123456789abcdef";

// How many bytes from `at` on are printable ASCII, looked at eight at a
// time: the logger asks this of every line it writes.
size_t PlainAscii(std::string_view text, size_t at)
{
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const size_t start = at;
    while (text.size() - at >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        // A byte with its high bit set, below 0x20, or 0x7F.
        const uint64_t below = (word - ones * 0x20) & ~word;
        const uint64_t del = ((word ^ (ones * 0x7F)) - ones) & ~(word ^ (ones * 0x7F));
        // A borrow can mark a neighbouring byte wrongly, but only when a lower byte truly matched,
        // so the test of the whole word stays exact.
        if (((word | below | del) & highs) != 0)
            break;
        at += 8;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x20 && static_cast<unsigned char>(text[at]) < 0x7F)
        ++at;
    return at - start;
}

} // namespace

bool IsPrintableText(std::string_view text, PrintableTabs tabs)
{
    for (size_t at = 0; at < text.size();) {
        at += PlainAscii(text, at);
        if (at == text.size())
            break;
        char32_t point = 0;
        const size_t length = Sequence(text, at, point);
        // Length is tested first, because `point` may hold a partial value after a failure.
        if (length == 0 || Hidden(point, tabs))
            return false;
        at += length;
    }
    return true;
}

std::string PrintableText(std::string_view text, PrintableTabs tabs, size_t most)
{
    std::string out;
    out.reserve(std::min(text.size(), most));
    for (size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const size_t length = Sequence(text, at, point);
        char escape[6];
        std::string_view piece;
        // Only one byte is consumed here, so the rest of a broken sequence is examined afresh: E2
        // 80 41 becomes \xe2\x80A.
        if (length == 0 || (point < 0x80 && Hidden(point, tabs))) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            escape[0] = '\\';
            escape[1] = 'x';
            escape[2] = Hex[c >> 4];
            escape[3] = Hex[c & 0x0F];
            piece = std::string_view(escape, 4);
            at += 1;
        } else if (Hidden(point, tabs)) {
            escape[0] = '\\';
            escape[1] = 'u';
            // Four digits suffice, as no hidden character lies above U+FFFB.
            for (int i = 0; i < 4; ++i)
                escape[2 + i] = Hex[(point >> (12 - 4 * i)) & 0x0F];
            piece = std::string_view(escape, 6);
            at += length;
        } else {
            piece = text.substr(at, length);
            at += length;
        }
        // With `most` 5, "ab" and an escape byte give "ab", since 2 + 4 exceeds 5. Stopping, not
        // skipping, keeps the result a prefix of the full output.
        if (out.size() + piece.size() > most)
            break;
        out += piece;
    }
    return out;
}
