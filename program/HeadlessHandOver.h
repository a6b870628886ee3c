#pragma once

#include <string>
#include <vector>

// How the window program hands a headless run over to the program without a
// window, before any Qt object exists: the process is replaced, so nothing of
// the toolkit stays loaded.

// Where the headless program lies, seen from the window program's own file
// `windowProgram`: beside it, as both the package and the archive lay it
// out, or in the build tree's headless folder (build/app beside
// build/headless). Empty when none exists.
std::string HeadlessProgramPath(const std::string &windowProgram);

// Replaces the process by the headless program with `arguments` (for example
// {"--settings", file, "--check"}). Returns only when that fails: then it has
// written why to standard error and returns the exit status to use (127).
int ExecHeadless(const std::string &windowProgram, const std::vector<std::string> &arguments);
