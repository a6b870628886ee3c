#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ObserveProtocol.h"
#include "SystemCalls.h"

// The queriers the running service has seen, kept in a small file so that
// a diagnosis run beside it has more to go on than its own few seconds. One
// file per settings file, "queriers-<hash of the settings path>", in the
// runtime directory: $RUNTIME_DIRECTORY (the unit's RuntimeDirectory),
// else /run/velmora for root, else $XDG_RUNTIME_DIR/velmora. The first line
// names the settings file, then one querier line of the observing
// protocol per interface and family.
namespace querier_record {

// Reads an environment variable; null when it is not set.
using Getenv = std::function<const char *(const char *)>;

// Where the service writes the record for `settingsFile`; empty when no
// runtime directory is known.
std::string WritePath(const std::string &settingsFile, const Getenv &getenv, bool root);
// Where a diagnosis looks for it, in that order.
std::vector<std::string> ReadPaths(const std::string &settingsFile, const Getenv &getenv);

std::string Format(const std::string &settingsFile, const std::vector<observe::QuerierReport> &queriers);
// Empty when the text is no record for `settingsFile`.
std::optional<std::vector<observe::QuerierReport>> Parse(const std::string &text, const std::string &settingsFile);

// Replaces the file at `path` as a whole, readable by everyone (a
// diagnosis need not run as the service's user), making its folder. The
// text goes through `write` (pwrite(2) when empty).
bool Write(const std::string &path, const std::string &text, const PositionedWriteCall &write = {});
// The first record for `settingsFile` found at ReadPaths; empty when none.
std::vector<observe::QuerierReport> Read(const std::string &settingsFile, const Getenv &getenv);

} // namespace querier_record
