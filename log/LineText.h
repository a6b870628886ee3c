#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

// How a text becomes one line: the local time in the log's form, and line
// breaks folded into spaces. Shared by the logger and by every text that
// shows a time or a system's message inside a line of its own.

// "YYYY-MM-DD HH:MM:SS"
constexpr int LocalTimeLength = 19;

// Writes the local time of `seconds` as LocalTimeLength characters and a
// NUL. A year that needs more than four digits keeps the width as
// "0000-00-00 00:00:00".
void FormatLocalTime(char (&out)[LocalTimeLength + 1], std::time_t seconds);
std::string LocalTimeText(std::chrono::system_clock::time_point when);

// Line breaks inside become one space each run, and those at the end go, so
// that a reader can split a file at line breaks. Works in place; returns
// the new length.
size_t FoldLineBreaks(char *text, size_t length);
std::string OneLine(std::string text);
