#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The messages of logged lines ("YYYY-MM-DD HH:MM:SS message\n" each),
// without their time prefixes; a line without one fails the test.
inline std::vector<std::string> LoggedMessages(const std::string &lines)
{
    constexpr size_t prefix = 20;
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last line has no line break";
        if (end == std::string::npos)
            end = lines.size();
        const std::string line = lines.substr(start, end - start);
        const bool stamped = line.size() >= prefix && line[4] == '-' && line[7] == '-' && line[10] == ' '
                             && line[13] == ':' && line[16] == ':' && line[19] == ' ';
        EXPECT_TRUE(stamped) << line;
        messages.push_back(stamped ? line.substr(prefix) : line);
        start = end + 1;
    }
    return messages;
}
