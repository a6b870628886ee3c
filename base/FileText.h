#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

// The largest file ReadFileText takes; a settings file is a few hundred
// kilobytes at most, and a larger one is no settings file anybody wrote.
constexpr size_t MaxFileTextBytes = 64 * 1024 * 1024;

// Reads the whole of a regular file into `text`, retrying interrupted reads.
// Anything else is refused without reading from it, and without waiting
// for it: a device would never end, a FIFO would block. Returns 0, or the
// system's error number: ENOENT for a missing file, EISDIR for a folder,
// EINVAL for anything else that is not a regular file (a device, a FIFO, a
// socket), EFBIG for a file larger than MaxFileTextBytes.
int ReadFileText(const std::string &fileName, std::string &text);
// As above; `reason` says why in words when the result is not 0.
int ReadFileText(const std::string &fileName, std::string &text, std::string &reason);

// Why a file of this type cannot stand for a text file, as in "it is a FIFO,
// not a regular file"; "Is a directory" for a folder; empty for a regular file.
std::string NotARegularFile(mode_t mode);
