/*
 * Makes fixed-width time text and folds line breaks in place; the std::string versions wrap the
 * buffer versions, which the logger uses on its own line buffer.
 */
#include "LineText.h"

#include <cstdio>
#include <cstring>

void FormatLocalTime(char (&out)[LocalTimeLength + 1], std::time_t seconds)
{
    std::tm local{};
    // Year 10000 needs 20 characters plus the NUL, so strftime returns 0 and the fallback is
    // written.
    if (localtime_r(&seconds, &local) == nullptr
        || std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local) != LocalTimeLength)
        std::snprintf(out, sizeof out, "%s", "0000-00-00 00:00:00");
}

std::string LocalTimeText(std::chrono::system_clock::time_point when)
{
    char text[LocalTimeLength + 1];
    FormatLocalTime(text, std::chrono::system_clock::to_time_t(when));
    return text;
}

size_t FoldLineBreaks(char *text, size_t length)
{
    // Most texts have no line break at all.
    if (std::memchr(text, '\n', length) == nullptr && std::memchr(text, '\r', length) == nullptr)
        return length;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    // out never passes in, so no unread character is overwritten: "a\r\n\nb" becomes "a b", length
    // 3.
    size_t out = 0;
    bool previousWasBreak = false;
    for (size_t in = 0; in < length; ++in) {
        const bool lineBreak = text[in] == '\n' || text[in] == '\r';
        if (!lineBreak)
            text[out++] = text[in];
        else if (!previousWasBreak)
            text[out++] = ' ';
        previousWasBreak = lineBreak;
    }
    // No NUL is written here; the caller ends the text at this length.
    return out;
}

std::string OneLine(std::string text)
{
    text.resize(FoldLineBreaks(text.data(), text.size()));
    return text;
}
