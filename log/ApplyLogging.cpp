/*
 * Hands over the options before the file opens, so its first line already obeys them.
 */
#include "ApplyLogging.h"

#include "Log.h"

bool ApplyLogging(CLog &log, const Settings::_Logging &logging, const std::string &logFile)
{
    // The loader keeps MaxFileSize within 0 to MaxFileSizeLimit.
    log.SetFileOptions(logging.Flush, static_cast<uint32_t>(logging.MaxFileSize));
    const int opened = log.SetLogToFile(logging.LogToFile ? logFile : std::string());
    // SetLogToFile returns -1 for an empty name too.
    return !logging.LogToFile || opened == 0;
}
