#pragma once

#include <string>
#include <vector>

// Where the settings file and the log file of one run live.
//
// A copy run from a build tree or an unpacked archive keeps both files beside
// its executable. A copy installed into the system's bin folder cannot write
// there, so it keeps them in the user's XDG folders instead. A settings file
// named on the command line overrides both rules.
struct FileLocations {
    std::string settingsFile;
    std::string logFile;
    // Folders the files need, to be created (mode 0700) when missing.
    std::vector<std::string> privateFolders;

    // What the rule looks at, gathered from the process by System().
    struct Inputs {
        std::string executable;   // full path of the running program
        std::string installedBin; // the bin folder an installed copy lies in
        std::string workingDirectory;
        std::string home;
        std::string xdgConfigHome; // as in the environment; empty when unset
        std::string xdgStateHome;
        std::string settingsOption; // --settings FILE; empty when not given

        static Inputs System(const std::string &settingsOption);
    };

    static FileLocations Resolve(const Inputs &inputs);
};

// The log file kept beside a settings file: its name with .log for its
// extension, never the settings file's own name.
std::string LogFileBeside(const std::string &settingsFile);

// Creates each missing folder, and missing parents, with mode 0700; existing
// folders keep their mode. Returns an empty text or what went wrong.
std::string CreatePrivateFolders(const std::vector<std::string> &folders);
