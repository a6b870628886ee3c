#pragma once

#include <string>
#include <vector>

// What the command line of the headless program asks for.
struct HeadlessOptions {
    std::string settingsFile; // empty: velmora.json beside the executable
    bool check = false;
    bool diagnose = false;
    std::string diagnoseGroup; // with --diagnose: the group to check; empty: the list's first
    bool help = false;
    bool version = false;
    std::string error; // set when the command line cannot be used
};

// Parses the arguments after the program name. `--headless` is accepted and
// ignored, so that a command line written for the window program works here too.
HeadlessOptions ParseHeadlessOptions(const std::vector<std::string> &arguments);

// The text --help prints, and the usage shown after a bad command line.
std::string HeadlessUsage(const std::string &programName);

// Texts the window program's help shares with this one's.
extern const char *const VersionLine;         // what --version prints, without the line break
extern const char *const HeadlessDescription; // what a run without a window does
extern const char *const HeadlessStopNote;    // how it ends
// What --check does; the line break is where this program's help wraps it.
extern const char *const CheckDescription;
// What --diagnose does; the line break is where this program's help wraps it.
extern const char *const DiagnoseDescription;
