#pragma once

#include <cstdio>
#include <string>

// Reads the settings file as a run would and prints, to `out`, the bind
// address and each group entry as it will be joined, or why it is refused;
// with `json`, as one JSON document instead (the file, each line, a
// summary). Returns ExitOk when every entry can be joined, ExitLinesRefused
// when some cannot, ExitBadSettings when the file cannot be used: that is
// reported on standard error (and, with `json`, in the document as well).
int CheckSettingsFile(const std::string &fileName, FILE *out, bool json = false);
