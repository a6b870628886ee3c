/*
 * Stores the queriers seen as a small text record and reads them back, working out from the
 * environment where that record lives. A writer gets its target from WritePath and its text from
 * Format, and Write puts it there; Read goes through ReadPaths and lets Parse judge each file it
 * can open. Both sides derive the file name and the first line from the settings path, so they
 * must be given the same settings file to meet.
 */
#include "QuerierRecord.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileReplace.h"

namespace querier_record {

namespace {

const char *const FilePrefix = "queriers-";

// A name that stays the same for the same settings path, whichever program asks.
std::string FileName(const std::string &settingsFile)
{
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(settingsFile, error).lexically_normal().string();
    // Each byte is xored in and then multiplied, wrapping at 64 bits. Changing either constant
    // renames every record, so a service and a diagnosis built differently would miss each other.
    uint64_t hash = 1469598103934665603ull;
    // Read as unsigned char, so that a byte above 127 hashes alike whether char is signed or not.
    for (const unsigned char ch : error ? settingsFile : absolute)
        hash = (hash ^ ch) * 1099511628211ull;
    // 16 hex digits and the terminating null; the zero padding keeps every name the same length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return FilePrefix + std::string(text);
}

// From /etc, "a/../b.conf" becomes "/etc/b.conf". Symbolic links are not resolved, so two links to
// one file count as two settings files.
std::string Absolute(const std::string &settingsFile)
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(settingsFile, error).lexically_normal();
    return error ? settingsFile : path.string();
}

std::string In(const char *folder, const std::string &settingsFile)
{
    return std::string(folder) + "/" + FileName(settingsFile);
}

} // namespace

std::string WritePath(const std::string &settingsFile, const Getenv &getenv, bool root)
{
    // An empty variable counts as unset. "/run/a:/run/b" gives "/run/a"; without a colon the whole
    // value is taken.
    if (const char *runtime = getenv("RUNTIME_DIRECTORY"); runtime && *runtime)
        // The service manager may list several; the first is ours.
        return In(std::string(runtime).substr(0, std::string(runtime).find(':')).c_str(), settingsFile);
    if (root)
        return In("/run/velmora", settingsFile);
    if (const char *user = getenv("XDG_RUNTIME_DIR"); user && *user)
        return In((std::string(user) + "/velmora").c_str(), settingsFile);
    return "";
}

std::vector<std::string> ReadPaths(const std::string &settingsFile, const Getenv &getenv)
{
    std::vector<std::string> paths;
    if (const char *runtime = getenv("RUNTIME_DIRECTORY"); runtime && *runtime)
        paths.push_back(In(std::string(runtime).substr(0, std::string(runtime).find(':')).c_str(), settingsFile));
    // Tried whoever asks, unlike in WritePath, so that an ordinary user's diagnosis finds the
    // record of a service run as root.
    paths.push_back(In("/run/velmora", settingsFile));
    if (const char *user = getenv("XDG_RUNTIME_DIR"); user && *user)
        paths.push_back(In((std::string(user) + "/velmora").c_str(), settingsFile));
    return paths;
}

std::string Format(const std::string &settingsFile, const std::vector<observe::QuerierReport> &queriers)
{
    std::string text = observe::JoinFields({"settings", Absolute(settingsFile)}) + "\n";
    for (const observe::QuerierReport &report : queriers)
        text += observe::FormatQuerier(report) + "\n";
    return text;
}

std::optional<std::vector<observe::QuerierReport>> Parse(const std::string &text, const std::string &settingsFile)
{
    std::string pending = text;
    const std::vector<std::vector<std::string>> messages = observe::TakeMessages(pending);
    // The file name holds only a hash, which two paths could share; the full path in the first
    // line decides.
    if (messages.empty() || messages[0].size() != 2 || messages[0][0] != "settings"
        || messages[0][1] != Absolute(settingsFile))
        return std::nullopt;
    // A line that does not parse is skipped and the others are kept. A record without queriers
    // gives an empty list, not nullopt.
    std::vector<observe::QuerierReport> queriers;
    for (size_t i = 1; i < messages.size(); ++i)
        if (const auto report = observe::ParseQuerier(messages[i]))
            queriers.push_back(*report);
    return queriers;
}

bool Write(const std::string &path, const std::string &text, const PositionedWriteCall &write)
{
    std::error_code error;
    // The error is not looked at here; the caller learns from ReplaceFile's result whether the
    // text was written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    ReplaceOptions options;
    options.write = write;
    // The service's umask may hide it from a diagnosis run by someone else.
    options.mode = 0644;
    // Rewritten as the queriers come and go, and of no use after a reboot.
    options.durable = false;
    // A diagnosis must never read half a record.
    options.rewriteInPlace = false;
    return ReplaceFile(path, text, options).written;
}

std::vector<observe::QuerierReport> Read(const std::string &settingsFile, const Getenv &getenv)
{
    for (const std::string &path : ReadPaths(settingsFile, getenv)) {
        std::ifstream in(path);
        if (!in)
            continue;
        std::stringstream text;
        text << in.rdbuf();
        // A valid record ends the search even when it lists no queriers; a foreign one passes on
        // to the next path.
        if (auto record = Parse(text.str(), settingsFile))
            return *record;
    }
    return {};
}

} // namespace querier_record
