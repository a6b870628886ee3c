/*
 * Works out where a run keeps its settings and log, and makes the folders they need.
 * Inputs::System gathers the facts from the process, and Resolve picks the paths from those facts
 * in order: the settings option, then beside the executable, then the XDG folders. Resolve creates
 * nothing; it only lists folders in privateFolders, so that list must go through
 * CreatePrivateFolders before a file in them can be created.
 */
#include "FileLocations.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppPaths.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *Folder = "velmora";

std::string Absolute(const std::string &path, const std::string &base)
{
    const fs::path p(path);
    // Purely textual: "../a.json" against "/home/u/x" gives "/home/u/a.json", and no symbolic link
    // is looked up.
    return (p.is_absolute() ? p : fs::path(base) / p).lexically_normal().string();
}

// An XDG base folder: the variable when it holds an absolute path (the
// standard says to ignore a relative one), else the default under home.
std::string XdgFolder(const std::string &variable, const std::string &home, const char *fallback)
{
    if (!variable.empty() && variable.front() == '/')
        return fs::path(variable).lexically_normal().string();
    return (fs::path(home) / fallback).lexically_normal().string();
}

std::string Environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

std::string LogFileBeside(const std::string &settingsFile)
{
    std::string log = ReplaceExtension(settingsFile, ".log");
    // A settings file that already ends in .log must not share its name with the log.
    if (log == settingsFile)
        log += ".log";
    return log;
}

FileLocations::Inputs FileLocations::Inputs::System(const std::string &settingsOption)
{
    Inputs inputs;
    inputs.executable = ExecutablePath();
#ifdef VELMORA_INSTALLED_BIN
    inputs.installedBin = VELMORA_INSTALLED_BIN;
#endif
    std::error_code error;
    // With an error_code this yields an empty path instead of throwing when the working directory
    // has been deleted.
    inputs.workingDirectory = fs::current_path(error).string();
    inputs.home = Environment("HOME");
    // An empty HOME counts as unset; the password database then supplies the folder, and home
    // stays empty if the user has no entry.
    if (inputs.home.empty()) {
        if (const passwd *user = ::getpwuid(::getuid()))
            inputs.home = user->pw_dir;
    }
    inputs.xdgConfigHome = Environment("XDG_CONFIG_HOME");
    inputs.xdgStateHome = Environment("XDG_STATE_HOME");
    inputs.settingsOption = settingsOption;
    return inputs;
}

FileLocations FileLocations::Resolve(const Inputs &inputs)
{
    FileLocations files;
    if (!inputs.settingsOption.empty()) {
        files.settingsFile = Absolute(inputs.settingsOption, inputs.workingDirectory);
        files.logFile = LogFileBeside(files.settingsFile);
        return files;
    }
    const fs::path executable = fs::path(inputs.executable).lexically_normal();
    // The comparison is textual. parent_path() carries no trailing slash and normalising keeps
    // one, so installedBin must be given as "/usr/bin", not "/usr/bin/".
    const bool installed = !inputs.installedBin.empty()
        && executable.parent_path() == fs::path(inputs.installedBin).lexically_normal();
    if (!installed) {
        files.settingsFile = ReplaceExtension(executable.string(), ".json");
        files.logFile = ReplaceExtension(executable.string(), ".log");
        return files;
    }
    const fs::path config = fs::path(XdgFolder(inputs.xdgConfigHome, inputs.home, ".config")) / Folder;
    const fs::path state = fs::path(XdgFolder(inputs.xdgStateHome, inputs.home, ".local/state")) / Folder;
    files.settingsFile = (config / "velmora.json").string();
    files.logFile = (state / "velmora.log").string();
    files.privateFolders = {config.string(), state.string()};
    return files;
}

std::string CreatePrivateFolders(const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders) {
        std::string path;
        // Grows the path one part at a time, "/", "/home", "/home/u" and so on, so each parent
        // exists before its child is made. A trailing slash shows up as an empty part.
        for (const auto &part : fs::path(folder)) {
            path = (fs::path(path) / part).string();
            struct stat existing {};
            if (part == "/" || part.empty() || ::stat(path.c_str(), &existing) == 0)
                continue;
            // EEXIST is accepted because another process may create the folder between the stat
            // and this call.
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                return "Cannot create the folder " + path + ": " + std::strerror(errno);
        }
        // The loop passes over whatever already exists, even a plain file, so the finished path is
        // checked here. stat follows links, so a link to a folder will do.
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0)
            return "Cannot use the folder " + folder + ": " + std::strerror(errno);
        if (!S_ISDIR(info.st_mode))
            return "Cannot use the folder " + folder + ": not a folder";
    }
    return {};
}
