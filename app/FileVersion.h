#pragma once

#include <string>

// The file version that the build stamped into an ELF file, as four numbers
// joined by dots, or the empty text when the file carries none.
std::string GetFileVersionText(const std::string &path);
