#pragma once

#include <string>
#include <vector>

// The strict reading of a settings file, for runs that nobody watches: the
// headless program and --check. The window's loader (Settings) stays
// lenient; this one refuses what the window would quietly take or drop.
// The keys a valid file may hold are those Settings writes; a key the
// headless program has no use for (the window's placement) is valid.

// One problem of a document: the key's path ("multicast.groups",
// "multicast.groups[2]") and what is wrong with it.
struct SettingsProblem {
    std::string path;
    std::string message; // "expected a list of strings, found a string"
    int line = 0;        // where the value (or its object) starts; 0 when unknown
    int column = 0;

    // "multicast.groups: expected a list of strings, found a string (line 3, column 15)"
    std::string Text() const;
};

// Every problem of the JSON document `text` (comments allowed, a leading
// byte-order mark taken off), in the order they appear in the text. A text
// that is no JSON document gives one problem with an empty path.
std::vector<SettingsProblem> StrictSettingsProblems(const std::string &text);
