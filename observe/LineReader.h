#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Splits what a stream delivers into lines, each byte looked at once: the
// unfinished line is kept and only the new bytes are searched for its end.
// A line longer than the maximum is cut off: its bytes up to the next line
// break are dropped, not kept, and the line is not handed on.
class CLineReader {
public:
    explicit CLineReader(size_t maxLineBytes) : maxLineBytes(maxLineBytes) {}

    // Calls `line(text)` for every line that `data` completes (without its
    // line break).
    template <class Line>
    void Feed(const char *data, size_t size, Line line)
    {
        const char *const end = data + size;
        while (data < end) {
            const char *const lineEnd = static_cast<const char *>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
            const size_t take = static_cast<size_t>((lineEnd ? lineEnd : end) - data);
            if (!cutting && pending.size() + take > maxLineBytes) {
                cutting = true;
                ++cutLines;
                pending.clear();
                pending.shrink_to_fit();
            }
            if (!cutting)
                pending.append(data, take);
            if (!lineEnd)
                return;
            if (!cutting)
                line(std::string_view(pending));
            pending.clear();
            cutting = false;
            data = lineEnd + 1;
        }
    }

    // Lines cut off so far.
    uint64_t CutLines() const { return cutLines; }
    size_t MaxLineBytes() const { return maxLineBytes; }

private:
    size_t maxLineBytes;
    std::string pending;
    bool cutting = false;
    uint64_t cutLines = 0;
};
