#pragma once

#include <cstdio>
#include <string>

// Reads the settings file as a run would and prints, to `out`, the bind
// address and each group entry as it will be joined, or why it is refused.
// Returns 0 when the file loads and every entry can be joined, else 1; a
// file that cannot be loaded is reported on standard error.
int CheckSettingsFile(const std::string &fileName, FILE *out);
