/*
 * Resolves both programs' files as if the window program were running, whichever one asks.
 */
#include "ProgramFiles.h"

FileLocations ProgramFiles(const std::string &settingsOption, const std::string &windowProgram)
{
    FileLocations::Inputs inputs = FileLocations::Inputs::System(settingsOption);
    inputs.executable = windowProgram;
    return FileLocations::Resolve(inputs);
}

std::string WindowProgramBeside(const std::string &headlessProgram)
{
    // The slash is kept: /opt/x/velmora-headless gives /opt/x/velmora, and a bare name gives
    // velmora.
    const auto slash = headlessProgram.rfind('/');
    return (slash == std::string::npos ? std::string() : headlessProgram.substr(0, slash + 1)) + "velmora";
}
