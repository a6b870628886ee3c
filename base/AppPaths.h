#pragma once

#include <string>

// Full path of the running program's own file.
std::string ExecutablePath();

// `path` with its extension replaced by `extension` (".json", ".log"); a
// name without an extension gets one appended.
std::string ReplaceExtension(const std::string &path, const std::string &extension);
