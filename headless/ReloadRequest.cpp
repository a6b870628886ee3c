/*
 * Loads the settings into a record it then discards, keeping only the error text to choose the
 * exit status.
 */
#include "ReloadRequest.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "ExitStatus.h"
#include "Settings.h"
#include "StrictSettingsLoad.h"

int RequestReload(const std::string &settingsFile, pid_t pid, FILE *err)
{
    Settings settings;
    const std::string error = LoadSettingsStrictly(settingsFile, settings);
    if (!error.empty())
        std::fprintf(err, "Reload refused, every membership stays as it is: %s\n", error.c_str());
    if (::kill(pid, SIGHUP) != 0) {
        std::fprintf(err, "Cannot signal process %d: %s\n", static_cast<int>(pid), std::strerror(errno));
        // Outranks a refused file: when both steps fail, both messages are printed and the result
        // is 1.
        return 1;
    }
    return error.empty() ? ExitOk : ExitBadSettings;
}
