#pragma once

#include <cstdio>
#include <string>

// What `promtool check metrics` says of `file`, and its exit status in
// `status` (-1 when it could not be run).
inline std::string Promtool(const std::string &file, int &status)
{
    status = -1;
    FILE *pipe = ::popen(("promtool check metrics < '" + file + "' 2>&1").c_str(), "r");
    std::string text;
    if (pipe) {
        char buffer[1024];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        status = ::pclose(pipe);
    }
    return text;
}
