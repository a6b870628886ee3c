#pragma once

#include <span>
#include <string>
#include <vector>

// What a command line of either program asks for. Both programs read the
// same table of options (ProgramOptionTable), so an option is added once:
// a row there and, when it carries something, a field here.
struct ProgramOptions {
    std::string settingsFile; // empty: the default rule (DefaultProgramFiles)
    std::string metricsFile;  // empty: no metrics file
    bool headless = false;
    bool check = false;
    bool json = false;
    bool diagnose = false;
    std::string diagnoseGroup; // with --diagnose: the group to check; empty: the list's first
    bool metricsPerGroup = false;
    std::string instance;  // the unit's instance name; empty: the plain service or no unit
    std::string reloadPid; // with --reload: the running program to signal
    std::string metricsSeriesLimitText; // as given; empty: the default
    size_t metricsSeriesLimit = 10000;  // read from it by CheckOptionCombination
    bool help = false;
    bool version = false;
    std::string error; // set when the command line cannot be used
};

// One option of the table.
struct ProgramOption {
    // Which program offers it; the headless program also accepts (and
    // ignores) the window program's --headless, so that a command line
    // written for one works for the other.
    enum Programs : unsigned { Window = 1, Headless = 2, Both = Window | Headless };

    const char *name;      // the long name without dashes
    char shortName;        // 0 when none
    const char *valueName; // nullptr for a switch
    const char *help;      // one sentence or two, without a line break
    Programs programs;
    // The field it fills: a text for an option with a value, else a switch.
    // An option whose value may be left out fills both: the switch, and the
    // text when a value follows.
    std::string ProgramOptions::*text;
    bool ProgramOptions::*flag;
    bool valueOptional = false;
};

std::span<const ProgramOption> ProgramOptionTable();

// Parses the arguments after the program name the way the headless
// program reads them: --name VALUE, --name=VALUE, -x; an optional value is
// the next argument unless that starts with a dash. The window program
// reads the same table through its toolkit's parser.
ProgramOptions ParseProgramOptions(const std::vector<std::string> &arguments);

// Checks that hold whichever parser read the line: --json only with
// --check, --diagnose not with --check, --metrics-per-group only with
// --metrics-file, --metrics-series-limit a whole number with
// --metrics-per-group, --reload alone and with a process number, an instance
// name that is one file name's part. Sets `error` when one fails.
void CheckOptionCombination(ProgramOptions &options);

// The arguments that hand a run over to the headless program: the settings
// file as resolved, and every option both programs share that was given.
std::vector<std::string> HandOverArguments(const ProgramOptions &options, const std::string &settingsFile);

// The text --help of the headless program prints, and the usage shown
// after a bad command line.
std::string HeadlessUsage(const std::string &programName);

// Texts the window program's help shares with this one's.
extern const char *const VersionLine;         // what --version prints, without the line break
extern const char *const HeadlessDescription; // what a run without a window does
extern const char *const HeadlessSignalNote;  // what the signals do to it
extern const char *const ExitStatusNote;      // the exit statuses of --check and of a run
