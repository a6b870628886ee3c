#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "SystemCalls.h"

class CDescriptorReserve;

struct ReplaceOptions {
    // When set, the file found at the path is kept under its own name with
    // this appended before the new text takes its place; when a file of that
    // name exists already, under the first free one of the name with .1, .2,
    // and so on appended. A kept file is never replaced. A save that cannot
    // keep it writes nothing.
    std::string keepOldWithSuffix;
    // Descriptors freed for the save and taken back after it.
    CDescriptorReserve *reserve = nullptr;
    // Off: a named temporary file even where the file system could give an
    // unnamed one, as on file systems that cannot.
    bool unnamedTemporary = true;
    // The new file's mode whatever the old one had and whatever the umask;
    // empty: the old file's, or a plain create's.
    std::optional<mode_t> mode;
    // Off: neither the file nor the rename is synced, for a file rewritten
    // so often that its latest state matters more than surviving a crash.
    bool durable = true;
    // Off: where the folder takes no new file, the save fails rather than
    // rewrite the file in place, for files read while they are written.
    bool rewriteInPlace = true;
    // The pwrite(2) the text goes through; empty: the system's.
    PositionedWriteCall write;
};

struct ReplaceResult {
    bool written = false;
    // Why it was not written, in the system's words.
    std::string error;
    // Where the previous file was kept, when it was.
    std::string keptAs;
};

// Replaces the whole content of the file at `path` with `data` so that the
// file always holds either the old or the new text whole: the text goes to
// a new file in the same directory (unnamed until it is complete, where the
// file system allows), is synced, and is renamed over the old one, whose
// permissions it takes (unless they keep the owner from reading it: then it
// gets those of a plain create, with the owner's reading and writing). Only
// a regular file or none is replaced: a device, FIFO, socket or folder at
// the path fails the save and stays as it is. A symbolic link keeps pointing at the file it
// names; a link that loops or cannot be read fails the save, and so does a
// link that another user made in a sticky folder everyone may write to (the
// kernel's protected-links rule, which readlink alone would sidestep). Only where the
// directory refuses new files for lack of permission is the file rewritten
// in place, after the space for the new text has been reserved.
ReplaceResult ReplaceFile(const std::string &path, const std::string &data, const ReplaceOptions &options = {});

// Where ReplaceFile would keep the file at `path` with `suffix` now: the
// first free name of the series, beside the file a symbolic link names, or
// beside `path` itself.
std::string KeptNameFor(const std::string &path, const std::string &suffix);

// Whether `entry` is a name that ReplaceFile gives its temporary files for
// a target called `base` (both without a directory).
bool IsTemporaryNameFor(const std::string &entry, const std::string &base);
