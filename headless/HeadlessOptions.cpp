/*
 * Turns the command line into a HeadlessOptions record and builds the help text from strings
 * shared with the window program. Parsing stops at the first error and leaves the fields read so
 * far as they are, so a caller has to look at `error` before using the rest. Asking for help or
 * the version only sets a flag here; acting on it is left to the caller.
 */
#include "HeadlessOptions.h"

HeadlessOptions ParseHeadlessOptions(const std::vector<std::string> &arguments)
{
    HeadlessOptions options;
    bool settingsGiven = false;
    // The index also moves inside the loop, when an option takes the next argument as its value.
    for (size_t i = 0; i < arguments.size() && options.error.empty(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "--headless") {
            continue;
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--diagnose" || argument.starts_with("--diagnose=")) {
            options.diagnose = true;
            if (argument != "--diagnose")
                options.diagnoseGroup = argument.substr(std::string("--diagnose=").size());
            else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-"))
                options.diagnoseGroup = arguments[++i];
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version" || argument == "-v") {
            options.version = true;
        } else if (argument == "--settings" || argument.starts_with("--settings=")) {
            std::string value;
            if (argument == "--settings") {
                if (i + 1 == arguments.size()) {
                    options.error = "--settings needs a file name";
                    break;
                }
                // The value is required here, so the next argument is taken whatever it starts
                // with.
                value = arguments[++i];
            } else {
                value = argument.substr(std::string("--settings=").size());
            }
            // Catches "--settings=" as well as an empty argument after "--settings". A second file
            // name is an error even when it equals the first.
            if (value.empty())
                options.error = "--settings needs a file name";
            else if (settingsGiven)
                options.error = "--settings given more than once";
            settingsGiven = true;
            options.settingsFile = value;
        } else {
            options.error = "unknown argument: " + argument;
        }
    }
    return options;
}

// The two literals are joined by the compiler, so VELMORA_VERSION must expand to a string literal.
const char *const VersionLine = "velmora " VELMORA_VERSION;
const char *const HeadlessDescription =
    "Holds the multicast group memberships listed in a settings file, without a window.";
const char *const HeadlessStopNote = "SIGTERM, SIGINT and SIGHUP end the run; the settings file is never written.";
const char *const DiagnoseDescription = "check why GROUP (default: the list's first) may get no traffic,\n"
                                        "one line per check; exit 0 when its traffic arrives, 1 otherwise";
const char *const CheckDescription = "print each group entry as it will be joined, or why it is refused,\n"
                                     "and exit 0 when the file is valid, 1 otherwise";

std::string HeadlessUsage(const std::string &programName)
{
    std::string check = CheckDescription;
    // Indents the second line by 19 spaces, the column where the option texts begin. The
    // description must contain a line break: without one, find returns npos and replace throws
    // std::out_of_range. Only the first break is indented.
    check.replace(check.find('\n'), 1, "\n                   ");
    std::string diagnose = DiagnoseDescription;
    diagnose.replace(diagnose.find('\n'), 1, "\n                   ");
    return "Usage: " + programName + " [--settings FILE] [--check | --diagnose [GROUP]]\n" + HeadlessDescription + "\n"
           "\n"
           "Options:\n"
           "  --settings FILE  the settings file (default: velmora.json beside the program);\n"
           "                   the log file, when on, is FILE with .log in place of its extension\n"
           "  --check          " + check + "\n"
           "  --diagnose [GROUP]\n"
           "                   " + diagnose + "\n"
           "  -h, --help       print this help and exit\n"
           "  -v, --version    print the version and exit\n"
           "\n" + HeadlessStopNote + "\n";
}
