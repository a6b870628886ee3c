#pragma once

#include <string>

// Replaces the whole content of the file at `path` with `data` so that a
// crash or a full disk never leaves it half written: the text goes to a new
// file in the same directory, is synced, and is renamed over the old one,
// which keeps its permissions. A symbolic link keeps pointing at the file it
// names. Where the directory takes no new file, the file is rewritten in
// place. Returns false, with the previous file untouched as far as the
// system allows, when any step fails.
bool ReplaceFileContent(const std::string &path, const std::string &data);
