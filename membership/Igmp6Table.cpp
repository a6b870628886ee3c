/*
 * Reads the kernel's table whole into one string, then parses it line by line, converting the hex
 * group last. A malformed line is dropped and parsing goes on, while a failed open or read yields
 * no result, so an empty vector still means the file was read.
 */
#include "Igmp6Table.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The kernel prints the group as 32 hex digits in network byte order.
bool ParseGroup(const std::string &hex, in6_addr &group)
{
    // The exact length keeps every index in the loop below within the string.
    if (hex.size() != 2 * sizeof group.s6_addr)
        return false;
    for (size_t i = 0; i < sizeof group.s6_addr; ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "ff" gives 15 << 4 | 15 = 255.
        group.s6_addr[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

} // namespace

std::vector<Igmp6Membership> ParseIgmp6Table(std::string_view text)
{
    std::vector<Igmp6Membership> result;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Igmp6Membership entry;
        std::string group;
        // The base sticks to the stream: without std::dec a timer of "10" would read as 16.
        if (!(fields >> entry.deviceIndex >> entry.device >> group >> entry.users >> std::hex >> entry.flags
                     >> std::dec >> entry.timer))
            continue;
        if (!ParseGroup(group, entry.group))
            continue;
        result.push_back(std::move(entry));
    }
    return result;
}

std::optional<std::vector<Igmp6Membership>> ReadIgmp6Table(const std::string &path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!file)
        return std::nullopt;
    // /proc files report no size; read until the end.
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        text.append(buffer, got);
    // fread returns 0 at the end and on an error alike.
    if (std::ferror(file.get())) {
        // fclose may change errno, so the file is closed before the read's error is restored, not
        // by the destructor afterwards.
        const int error = errno;
        file.reset();
        errno = error;
        return std::nullopt;
    }
    return ParseIgmp6Table(text);
}
