#include "HeadlessHandOver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "StopSignals.h"

namespace {

constexpr const char *Name = "velmora-headless";

std::string Folder(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

std::string HeadlessProgramPath(const std::string &windowProgram)
{
    const std::string folder = Folder(windowProgram);
    // Installed and unpacked copies keep both programs in one folder; a
    // build tree keeps each in its own.
    for (const std::string &candidate : {folder + "/" + Name, folder + "/../headless/" + Name}) {
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

int ExecHeadless(const std::string &windowProgram, const std::vector<std::string> &arguments)
{
    const std::string path = HeadlessProgramPath(windowProgram);
    if (path.empty()) {
        std::fprintf(stderr, "velmora: the program without a window (%s) is not installed beside %s\n", Name,
                     windowProgram.c_str());
        return 127;
    }
    std::vector<std::string> args = {path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The mask survives the exec, so a stop signal in between waits for the
    // new program's signal descriptor instead of ending the process.
    BlockStopSignals();
    ::execv(path.c_str(), argv.data());
    std::fprintf(stderr, "velmora: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
    return 127;
}
