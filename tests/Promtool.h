#pragma once

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "TempDir.h"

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

// promtool, where it is installed, accepts the metrics file without a word.
inline void ExpectPromtoolAccepts(const std::string &file)
{
    if (::access("/usr/bin/promtool", X_OK) != 0) {
        std::cout << "[ SKIPPED  ] promtool check: promtool is not installed (Debian package prometheus)\n";
        return;
    }
    int status = -1;
    const std::string said = Promtool(file, status);
    EXPECT_EQ(status, 0) << said << ReadFile(file);
    EXPECT_EQ(said, "") << ReadFile(file);
}
