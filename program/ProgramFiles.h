#pragma once

#include <string>

#include "FileLocations.h"

// The one rule both programs follow for their settings and log files: the
// window program's (FileLocations). The headless program takes the place
// of the window program beside it, so that both read the same velmora.json
// when started from the same folder without --settings.
FileLocations ProgramFiles(const std::string &settingsOption, const std::string &windowProgram);

// The window program's file as the headless program at `headlessProgram`
// sees it: beside itself, whether or not it is there.
std::string WindowProgramBeside(const std::string &headlessProgram);
