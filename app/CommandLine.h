#pragma once

#include <string>
#include <vector>

// The program's command line, read before any QApplication exists so that
// --help and --version work without a display. Qt's own options (-platform,
// -style, ...) are known here only so that they are not taken as unknown;
// they stay in the argument list for QApplication.
class CommandLine {
public:
    // What main does next.
    enum class Action {
        Run,      // start the program
        Exit,     // print `out` and `err`, return `exitCode`
        Headless, // hand over to the program without a window
    };

    static CommandLine Parse(const std::vector<std::string> &arguments);
    static CommandLine Parse(int argc, char **argv);

    Action action = Action::Run;
    int exitCode = 0;
    std::string out; // for standard output
    std::string err; // for standard error

    // --settings FILE, as given; empty when not given.
    std::string settingsFile;
    // --check: with Headless, only read the settings file and say what would be joined.
    bool check = false;
    // --diagnose [GROUP]: with Headless, check why the group may get no traffic.
    bool diagnose = false;
    std::string diagnoseGroup;

    // Writes `out` and `err` to their streams.
    void Print() const;
};
