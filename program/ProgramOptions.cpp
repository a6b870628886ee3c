/*
 * One static table drives parsing, the hand-over to the headless program and the help text, with
 * member pointers in each row naming the fields of ProgramOptions it fills. Parsing stores values
 * as text and stops at the first error; only a line that parsed cleanly goes on to the combination
 * check, which also turns the series limit into a number. The hand-over walks the same rows in
 * reverse, from fields back to arguments, so table order decides both the help and the order of
 * the arguments handed over.
 */
#include "ProgramOptions.h"

#include <algorithm>
#include <charconv>

#include "MetricsFile.h"

// The default is written out in both headers; this stops the build when one of them changes alone.
static_assert(ProgramOptions{}.metricsSeriesLimit == MetricsOptions::DefaultSeriesLimit);

namespace {

using P = ProgramOption;

// The options of both programs, in the order their help lists them.
constexpr ProgramOption Table[] = {
    {"settings", 0, "FILE",
     "Uses FILE as the settings file (default: velmora.json beside the program, or "
     "~/.config/velmora/velmora.json for a copy installed in the system); the log file, when on, is FILE "
     "with .log in place of its extension.",
     P::Both, &ProgramOptions::settingsFile, nullptr},
    {"headless", 0, nullptr,
     "Runs without a window: holds the multicast group memberships listed in the settings file.", P::Both,
     nullptr, &ProgramOptions::headless},
    {"check", 0, nullptr,
     "Prints each group entry as it will be joined, or why it is refused, and exits: 0 when the file is valid, "
     "1 when some lines are refused, 3 when the file cannot be read or is not a valid settings file.",
     P::Both, nullptr, &ProgramOptions::check},
    {"json", 0, nullptr,
     "With --check or --diagnose: prints the result as one JSON document (with --diagnose: every check's name, "
     "verdict, text and figures; the exit status is the same).",
     P::Both, nullptr, &ProgramOptions::json},
    {"diagnose", 0, "GROUP",
     "Checks, one line each, why GROUP (default: the list's first) may get no traffic: interface, route, "
     "membership, querier, source filter, packets on the wire, reverse path, delivery to a socket, local "
     "sockets and limits; exits 0 when its datagrams are delivered to a socket, 1 otherwise.",
     P::Both, &ProgramOptions::diagnoseGroup, &ProgramOptions::diagnose, true},
    {"metrics-file", 0, "FILE",
     "Writes the membership counts to FILE in Prometheus' text format after every join, reload and network "
     "check, and every 10 s so that a file that stops changing means the run is gone (for the node exporter: a "
     ".prom file in /var/lib/prometheus/node-exporter).",
     P::Both, &ProgramOptions::metricsFile, nullptr},
    {"metrics-per-group", 0, nullptr,
     "With --metrics-file: also one series per listed group, whether the kernel holds it and, with the observing "
     "helper running, its packets, bytes and last packet.",
     P::Both, nullptr, &ProgramOptions::metricsPerGroup},
    {"instance", 0, "NAME",
     "Names the run after the unit's instance (velmora@NAME.service passes %i): a --metrics-file that names a "
     "folder gets velmora-NAME.prom in it, and %i in its file name stands for NAME.",
     P::Headless, &ProgramOptions::instance, nullptr},
    {"reload", 0, "PID",
     "Reads the settings file as a reload does, sends SIGHUP to the running program PID and exits: 0 when the "
     "program will take the file, 3 when it will refuse it and keep every membership (for a unit's ExecReload=).",
     P::Headless, &ProgramOptions::reloadPid, nullptr},
    {"metrics-series-limit", 0, "N",
     "With --metrics-per-group: writes at most N per-group series (default 10000), so that a long list keeps "
     "the file small; the file says how many the limit left out.",
     P::Both, &ProgramOptions::metricsSeriesLimitText, nullptr},
    {"help", 'h', nullptr, "Prints this help and exits.", P::Both, nullptr, &ProgramOptions::help},
    {"version", 'v', nullptr, "Prints the version and exits.", P::Both, nullptr, &ProgramOptions::version},
};

// Only full spellings match: "--set" does not find "--settings", and "-hv" is not split into two
// switches. The result points into the static table, so the parser can compare rows by address to
// notice repeats.
const ProgramOption *Find(const std::string &argument)
{
    for (const ProgramOption &option : Table) {
        if (argument == std::string("--") + option.name
            || (option.shortName != 0 && argument == std::string{'-', option.shortName}))
            return &option;
    }
    return nullptr;
}

// `text` broken into lines of at most `width` characters, each after `indent`
// blanks but the first.
std::string Wrap(const std::string &text, size_t width, size_t indent)
{
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 counts the joining blank: at width 10, a line of 9 characters has no room even for
        // a one-letter word. A word longer than the width is not cut but gets a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line;
}

} // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const ProgramOption> ProgramOptionTable()
{
    return Table;
}

ProgramOptions ParseProgramOptions(const std::vector<std::string> &arguments)
{
    ProgramOptions options;
    std::vector<const ProgramOption *> given;
    for (size_t i = 0; i < arguments.size() && options.error.empty(); ++i) {
        const std::string &argument = arguments[i];
        // Only the first equals sign splits, so "--metrics-file=a=b" has the value "a=b". Without
        // one, `equals` is npos and the whole argument is looked up; a short option is never
        // split, which makes "-h=1" unknown.
        const size_t equals = argument.starts_with("--") ? argument.find('=') : std::string::npos;
        const ProgramOption *option = Find(argument.substr(0, equals));
        if (option == nullptr) {
            options.error = "unknown argument: " + argument;
            break;
        }
        const std::string name = std::string("--") + option->name;
        if (option->valueOptional) {
            if (options.*(option->flag))
                options.error = name + " given more than once";
            options.*(option->flag) = true;
            if (equals != std::string::npos)
                options.*(option->text) = argument.substr(equals + 1);
            else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-"))
                options.*(option->text) = arguments[++i];
            continue;
        }
        // Repeating a switch is harmless, so it isn't recorded in `given`.
        if (option->valueName == nullptr) {
            if (equals != std::string::npos)
                options.error = name + " takes no value";
            else
                options.*(option->flag) = true;
            continue;
        }
        // A required value is taken from the next argument even when that starts with a dash; only
        // optional values stop there.
        std::string value;
        if (equals != std::string::npos)
            value = argument.substr(equals + 1);
        else if (i + 1 < arguments.size())
            value = arguments[++i];
        // "--instance=", an empty argument and a missing last one all end here. Refusing them lets
        // an empty field mean "not given" everywhere else.
        if (value.empty())
            options.error = name + (std::string(option->valueName) == "FILE" ? " needs a file name" : " needs a value");
        else if (std::find(given.begin(), given.end(), option) != given.end())
            options.error = name + " given more than once";
        // The value is stored even after an error, so callers must look at `error` before using
        // any field.
        options.*(option->text) = value;
        given.push_back(option);
    }
    // Skipped after a parse error, so that the first message isn't overwritten by one about a
    // half-read line.
    if (options.error.empty())
        CheckOptionCombination(options);
    return options;
}

void CheckOptionCombination(ProgramOptions &options)
{
    // Help and version are answered whatever else was combined with them.
    if (options.help || options.version)
        return;
    // The first rule that fails gives the message. In the process number test the order matters:
    // digits only, then at most nine of them, so that std::stol can neither throw nor overflow;
    // 999999999 still fits in 32 bits. Numbers below 2 are refused, as kill(2) takes 0 for the
    // caller's own process group and 1 is init.
    if (options.json && !options.check && !options.diagnose)
        options.error = "--json goes with --check or --diagnose";
    else if (options.diagnose && options.check)
        options.error = "--diagnose and --check do not go together";
    else if (options.metricsPerGroup && options.metricsFile.empty())
        options.error = "--metrics-per-group goes with --metrics-file";
    else if (!options.reloadPid.empty() && (options.check || options.diagnose))
        options.error = "--reload does not go with --check or --diagnose";
    else if (!options.reloadPid.empty()
             && (options.reloadPid.find_first_not_of("0123456789") != std::string::npos || options.reloadPid.size() > 9
                 || std::stol(options.reloadPid) < 2))
        options.error = "--reload needs the number of a running process";
    else if (options.instance.find('/') != std::string::npos || options.instance.starts_with("."))
        options.error = "--instance takes a name without a slash or a leading dot";
    else if (!options.metricsSeriesLimitText.empty()) {
        const std::string &text = options.metricsSeriesLimitText;
        size_t limit = 0;
        // std::from_chars reports failure without throwing and accepts no leading blank or sign.
        // It stops at the first character that is no digit, so "100x" parses as 100 and is caught
        // by comparing `end`; a number too large for size_t is caught by `failed`.
        const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (failed != std::errc() || end != text.data() + text.size())
            options.error = "--metrics-series-limit needs a whole number: " + text;
        else if (!options.metricsPerGroup)
            options.error = "--metrics-series-limit goes with --metrics-per-group";
        else
            options.metricsSeriesLimit = limit;
    }
}

std::vector<std::string> HandOverArguments(const ProgramOptions &options, const std::string &settingsFile)
{
    std::vector<std::string> arguments = {"--settings", settingsFile};
    // The series limit travels as the text that was given, so the receiving program parses and
    // checks it again.
    for (const ProgramOption &option : Table) {
        if (!(option.programs & ProgramOption::Headless) || option.text == &ProgramOptions::settingsFile)
            continue;
        // The value is joined with an equals sign, so the parser takes it as this option's value
        // even if it starts with a dash.
        if (option.valueOptional) {
            if (options.*(option.flag))
                arguments.push_back(std::string("--") + option.name
                                    + ((options.*(option.text)).empty() ? "" : "=" + options.*(option.text)));
        } else if (option.text != nullptr && !(options.*(option.text)).empty())
            arguments.insert(arguments.end(), {std::string("--") + option.name, options.*(option.text)});
        else if (option.flag != nullptr && options.*(option.flag) && option.flag != &ProgramOptions::headless)
            arguments.push_back(std::string("--") + option.name);
    }
    return arguments;
}

// Adjacent literals are joined when compiling, so VELMORA_VERSION must expand to a string literal.
const char *const VersionLine = "velmora " VELMORA_VERSION;
const char *const HeadlessDescription =
    "Holds the multicast group memberships listed in a settings file, without a window.";
const char *const HeadlessSignalNote =
    "SIGTERM and SIGINT end the run; SIGHUP reads the settings file again and joins its list. "
    "The settings file is never written.";
const char *const ExitStatusNote =
    "Exit status: 0 done, 1 lines refused (--check) or no traffic (--diagnose), 2 usage error, 3 the settings file cannot be read or is "
    "not a valid settings file.";

std::string HeadlessUsage(const std::string &programName)
{
    // Help texts start after 22 characters, which leaves 57 for each of their lines.
    constexpr size_t Column = 22, Width = 79;
    std::string text = "Usage: " + programName + " [options]\n" + Wrap(HeadlessDescription, Width, 0) + "\n\nOptions:\n";
    for (const ProgramOption &option : Table) {
        if (!(option.programs & ProgramOption::Headless) || option.flag == &ProgramOptions::headless)
            continue;
        std::string names = "  ";
        // Four blanks stand in for "-h, ", so that the long names line up.
        names += option.shortName != 0 ? std::string{'-', option.shortName} + ", " : "    ";
        names += std::string("--") + option.name;
        if (option.valueName != nullptr)
            names += option.valueOptional ? std::string(" [") + option.valueName + "]"
                                          : std::string(" ") + option.valueName;
        // At least two blanks must separate names and help. "  -h, --help" has 12 characters and
        // is padded with 10; "      --settings FILE" has 21, so its help starts on the next line.
        names += names.size() + 2 > Column ? "\n" + std::string(Column, ' ') : std::string(Column - names.size(), ' ');
        text += names + Wrap(option.help, Width - Column, Column) + "\n";
    }
    return text + "\n" + Wrap(HeadlessSignalNote, Width, 0) + "\n" + Wrap(ExitStatusNote, Width, 0) + "\n";
}
