#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "Mutex.h"
#include "ScopedLock.h"

namespace {

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Both exist once per process, independent of the logger object: the lock
// guards every logging call, and the file outlives the logger so that it is
// closed only at process exit.
Mutex logMutex;
FilePtr logFile;

void WriteText(const char *text, size_t length)
{
    if (length > 0)
        std::fwrite(text, 1, length, logFile.get());
}

} // namespace

void CLog::Log(const char *format, ...)
{
    ScopedLock<Mutex> lock(&logMutex);

    char buffer[MaxTextLength + 2];
    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(buffer, MaxTextLength + 1, format, args);
    va_end(args);
    size_t length = 0;
    if (formatted > 0)
        length = formatted > MaxTextLength ? MaxTextLength : static_cast<size_t>(formatted);
    buffer[length] = '\0';

    if (logFile) {
        WriteText(buffer, length);
        if (flush)
            std::fflush(logFile.get());
        if (maxFileSize != 0) {
            const long position = std::ftell(logFile.get());
            if (position >= 0 && static_cast<unsigned long>(position) > maxFileSize) {
                // Start an empty file, but keep the message that crossed the
                // limit as its first content instead of losing it. The old
                // stream is closed first so its buffer cannot land in the new file.
                logFile.reset();
                logFile.reset(std::fopen(fileName.c_str(), "wt+"));
                if (logFile) {
                    WriteText(buffer, length);
                    if (flush)
                        std::fflush(logFile.get());
                }
            }
        }
    }

    if (callbackLog.Assigned())
        callbackLog(buffer);
}

int CLog::SetLogToFile(std::string name)
{
    ScopedLock<Mutex> lock(&logMutex);

    fileName = std::move(name);
    logFile.reset();
    if (fileName.empty())
        return -1;
    logFile.reset(std::fopen(fileName.c_str(), "at+"));
    if (!logFile) {
        fileName.clear();
        return -1;
    }
    return 0;
}
