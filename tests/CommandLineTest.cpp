// The command line is read with no application object, as main reads it.
#include <gtest/gtest.h>

#include <sstream>

#include "CommandLine.h"
#include "ProgramOptions.h"

namespace {

using Action = CommandLine::Action;

// Hands argument lists to CommandLine::Parse and checks the decision it returns: run with a
// window, run headless or exit, together with the exit code, the options and the texts for
// standard output and error. Parse returns these texts as strings, so they can be compared without
// starting a program. One test walks a table of whole command lines; the others look at the
// wording of the help, at single options and at the message for a misspelt one. The help is also
// held against the shared option table and the headless program's usage text.
struct Case {
    // The program's name comes first, as in argv.
    std::vector<std::string> arguments;
    Action action;
    // 0 also for the lines that lead to a run; 2 marks a line that is refused.
    int exitCode;
    // Compared for refused lines as well: two --settings options leave it empty and keep neither
    // file.
    std::string settingsFile;
};

TEST(CommandLine, WhatEachLineLeadsTo)
{
    // Rules worth knowing before a change: the value of a Qt option goes with it, or "offscreen"
    // would be refused as stray.json is; --version ends the program even beside --headless; --json
    // is accepted only together with --check; a missing and an empty value are both refused.
    const Case cases[] = {
        {{"velmora"}, Action::Run, 0, ""},
        {{"velmora", "--settings", "/tmp/a.json"}, Action::Run, 0, "/tmp/a.json"},
        {{"velmora", "--settings=lab.json"}, Action::Run, 0, "lab.json"},
        // Qt's own options are left for QApplication, with or without a value.
        {{"velmora", "-platform", "offscreen"}, Action::Run, 0, ""},
        {{"velmora", "-style=fusion", "-reverse"}, Action::Run, 0, ""},
        {{"velmora", "-platform", "offscreen", "--settings", "x.json", "-widgetcount"}, Action::Run, 0, "x.json"},
        {{"velmora", "--help"}, Action::Exit, 0, ""},
        {{"velmora", "-h"}, Action::Exit, 0, ""},
        {{"velmora", "--version"}, Action::Exit, 0, ""},
        {{"velmora", "--bogus"}, Action::Exit, 2, ""},
        {{"velmora", "-x"}, Action::Exit, 2, ""},
        {{"velmora", "--settings"}, Action::Exit, 2, ""},
        {{"velmora", "--settings="}, Action::Exit, 2, ""},
        {{"velmora", "stray.json"}, Action::Exit, 2, ""},
        // Runs without a window, handed over before any application object.
        {{"velmora", "--headless"}, Action::Headless, 0, ""},
        {{"velmora", "--headless", "--settings", "/etc/velmora/velmora.json"}, Action::Headless, 0,
         "/etc/velmora/velmora.json"},
        {{"velmora", "--check", "--settings", "a.json"}, Action::Headless, 0, "a.json"},
        {{"velmora", "--headless", "--version"}, Action::Exit, 0, ""},
        {{"velmora", "--headless", "--settings"}, Action::Exit, 2, ""},
        {{"velmora", "--check", "--json", "--settings", "a.json"}, Action::Headless, 0, "a.json"},
        {{"velmora", "--json"}, Action::Exit, 2, ""},
        {{"velmora", "--headless", "--json"}, Action::Exit, 2, ""},
        {{"velmora", "--settings", "a.json", "--settings", "b.json"}, Action::Exit, 2, ""},
        // The window program writes metrics too.
        {{"velmora", "--metrics-file", "/tmp/v.prom"}, Action::Run, 0, ""},
        {{"velmora", "--metrics-file="}, Action::Exit, 2, ""},
    };
    for (const Case &c : cases) {
        std::string line;
        // Serves only to name the failing line in messages.
        for (const auto &argument : c.arguments)
            line += argument + " ";
        const CommandLine parsed = CommandLine::Parse(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << line;
        EXPECT_EQ(parsed.exitCode, c.exitCode) << line;
        EXPECT_EQ(parsed.options.settingsFile, c.settingsFile) << line;
        // Errors go to standard error only, everything else to standard output.
        if (c.exitCode == 2) {
            EXPECT_EQ(parsed.out, "") << line;
            EXPECT_NE(parsed.err.find("Usage: velmora [options]"), std::string::npos) << line << parsed.err;
        } else {
            EXPECT_EQ(parsed.err, "") << line;
        }
    }
}

TEST(CommandLine, VersionAndHelpTexts)
{
    // The path in front of the program's name does not show in the text.
    EXPECT_EQ(CommandLine::Parse({"/usr/bin/velmora", "--version"}).out, "velmora 0.0.1.0\n");

    const std::string help = CommandLine::Parse({"/usr/bin/velmora", "--help"}).out;
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // so.
    EXPECT_EQ(help.rfind("Usage: velmora [options]\n", 0), 0u) << help;
    for (const char *option : {"--help", "--version", "--settings <FILE>"})
        EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
    // Qt's options are accepted, not advertised.
    EXPECT_EQ(help.find("platform"), std::string::npos) << help;
}

// Checks the parsed options first, then that the help text and the option table agree.
TEST(CommandLine, OptionsOfTheSharedTable)
{
    EXPECT_TRUE(CommandLine::Parse({"velmora", "--check"}).options.check);
    // --check is set with or without --headless, and --headless alone does not imply it.
    EXPECT_TRUE(CommandLine::Parse({"velmora", "--headless", "--check"}).options.check);
    EXPECT_FALSE(CommandLine::Parse({"velmora", "--headless"}).options.check);
    EXPECT_EQ(CommandLine::Parse({"velmora", "--metrics-file=m.prom"}).options.metricsFile, "m.prom");
    const ProgramOptions json = CommandLine::Parse({"velmora", "--check", "--json"}).options;
    EXPECT_TRUE(json.check && json.json);

    // Every option of the table in the same words as the program without a
    // window prints, whatever the wrapping.
    const auto words = [](const std::string &text) {
        // Turns each run of blanks and line breaks into one space, so "a\n   b" becomes "a b ".
        // The space after the last word makes a match end at a word's end: "file " is not found in
        // "files ".
        std::istringstream in(text);
        std::string all, word;
        while (in >> word)
            all += word + " ";
        return all;
    };
    const std::string help = words(CommandLine::Parse({"velmora", "--help"}).out);
    const std::string headlessHelp = words(HeadlessUsage("velmora-headless"));
    for (const ProgramOption &option : ProgramOptionTable()) {
        SCOPED_TRACE(option.name);
        // `programs` is a set of bits. An option without the Window bit must be absent from this
        // help, so a table entry with the wrong bits fails in one branch or the other.
        if (option.programs & ProgramOption::Window) {
            EXPECT_NE(help.find(words(option.help)), std::string::npos) << help;
            EXPECT_NE(help.find(std::string("--") + option.name), std::string::npos) << help;
        } else {
            EXPECT_EQ(help.find(std::string("--") + option.name), std::string::npos) << help;
        }
        // The table entry is recognised by the member it sets. The option that sets `headless` is
        // the only one the headless program's help may leave out.
        if (option.flag != &ProgramOptions::headless) {
            EXPECT_NE(headlessHelp.find(words(option.help)), std::string::npos) << headlessHelp;
        }
    }
    // The notes are shared constants, so the window program's help has to carry them in the same
    // words.
    for (const char *note : {HeadlessSignalNote, ExitStatusNote})
        EXPECT_NE(help.find(words(note)), std::string::npos) << note << "\n" << help;
}

TEST(CommandLine, AnUnknownOptionIsNamed)
{
    // Two things are wrong here, as a.json becomes a stray argument once its option is unknown;
    // the message has to begin with the option.
    const CommandLine parsed = CommandLine::Parse({"velmora", "--sttings", "a.json"});
    EXPECT_EQ(parsed.err.rfind("velmora: Unknown option 'sttings'.", 0), 0u) << parsed.err;
}

} // namespace
