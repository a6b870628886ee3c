#pragma once

#include <string>

#include "Settings.h"

class CLog;

// Gives `log` the logging settings of a loaded record: flushing, the size
// limit and, when LogToFile is on, `logFile` (else no file). Returns false
// only when the file was asked for and cannot be opened.
bool ApplyLogging(CLog &log, const Settings::_Logging &logging, const std::string &logFile);
