#pragma once

#include <string>

// Reads the whole file into `text`, retrying interrupted reads. Returns 0, or
// the system's error number: ENOENT for a missing file, EISDIR for a folder.
int ReadFileText(const std::string &fileName, std::string &text);
