#pragma once

#include <string>

class Settings;

// Loads the settings file for a run that has nobody to ask: a file that is
// missing, cannot be read, is empty, is no JSON document, or fails the
// strict check (an unknown key, a value of the wrong kind, no multicast
// object or group list) is an error, never a reason to go on with
// defaults. Returns an empty text on success, else a one-line reason that
// names the file.
std::string LoadSettingsStrictly(const std::string &fileName, Settings &settings);
