#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <sys/stat.h>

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
// Bytes in the open log file as this process sees it: its size when opened
// plus every line written since. Asking the stream instead costs a seek to
// the end on every line of an appending stream.
unsigned long long logFileBytes = 0;

void WriteText(const char *text, size_t length)
{
    if (length > 0)
        logFileBytes += std::fwrite(text, 1, length, logFile.get());
}

void FormatPrefix(char *out, std::time_t seconds)
{
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr
        || std::strftime(out, CLog::PrefixLength + 1, "%Y-%m-%d %H:%M:%S ", &local) != CLog::PrefixLength) {
        // A year that needs more than four digits: keep the column width.
        std::snprintf(out, CLog::PrefixLength + 1, "%s", "0000-00-00 00:00:00 ");
    }
}

// The prefix of the second last written; only touched under the lock.
// Converting to local time costs more than the rest of a line, and a busy
// logger writes many lines per second.
std::time_t prefixSecond = -1;
char prefixText[CLog::PrefixLength + 1];

// Writes "YYYY-MM-DD HH:MM:SS " in local time; exactly PrefixLength bytes.
void WritePrefix(char *out, CLog::Clock::time_point when)
{
    const std::time_t seconds = CLog::Clock::to_time_t(when);
    if (seconds != prefixSecond) {
        FormatPrefix(prefixText, seconds);
        prefixSecond = seconds;
    }
    std::memcpy(out, prefixText, CLog::PrefixLength);
}

// One message, one line: line breaks inside become one space each run, and
// those at the end go, so that a reader can split the file at line breaks.
size_t FoldLineBreaks(char *text, size_t length)
{
    // Most messages have no line break at all.
    if (std::memchr(text, '\n', length) == nullptr && std::memchr(text, '\r', length) == nullptr)
        return length;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    size_t out = 0;
    bool previousWasBreak = false;
    for (size_t in = 0; in < length; ++in) {
        const bool lineBreak = text[in] == '\n' || text[in] == '\r';
        if (!lineBreak)
            text[out++] = text[in];
        else if (!previousWasBreak)
            text[out++] = ' ';
        previousWasBreak = lineBreak;
    }
    return out;
}

} // namespace

void CLog::Log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(LogSeverity::Info, format, args);
    va_end(args);
}

void CLog::LogAt(LogSeverity severity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(severity, format, args);
    va_end(args);
}

void CLog::LogV(LogSeverity severity, const char *format, va_list args)
{
    ScopedLock<Mutex> lock(&logMutex);

    const Clock::time_point now = clock();
    // Prefix, message, line break and NUL in one buffer, so one write per line.
    char buffer[MaxLineLength + 1];
    WritePrefix(buffer, now);
    char *text = buffer + PrefixLength;
    const int formatted = std::vsnprintf(text, MaxTextLength + 1, format, args);
    size_t length = 0;
    if (formatted > 0)
        length = formatted > MaxTextLength ? MaxTextLength : static_cast<size_t>(formatted);
    length = FoldLineBreaks(text, length);
    text[length++] = '\n';
    text[length] = '\0';
    const size_t lineLength = PrefixLength + length;

    if (logFile) {
        WriteLineLocked(buffer, lineLength, now);
        if (maxFileSize != 0 && logFileBytes > maxFileSize) {
            // Start an empty file, but keep the line that crossed the limit
            // as its first content instead of losing it. The old stream is
            // closed first so its buffer cannot land in the new file.
            logFile.reset();
            unflushed = false;
            logFile.reset(std::fopen(fileName.c_str(), "wt+"));
            logFileBytes = 0;
            if (logFile)
                WriteLineLocked(buffer, lineLength, now);
        }
    }

    if (callbackLog.Assigned())
        callbackLog(buffer, severity);
}

void CLog::WriteLineLocked(const char *line, size_t length, Clock::time_point now)
{
    WriteText(line, length);
    if (!unflushed) {
        unflushed = true;
        unflushedSince = now;
    }
    if (flush) {
        std::fflush(logFile.get());
        unflushed = false;
    } else {
        FlushIfDueLocked(now);
    }
}

void CLog::FlushIfDue(Clock::time_point now)
{
    ScopedLock<Mutex> lock(&logMutex);
    FlushIfDueLocked(now);
}

void CLog::Flush()
{
    ScopedLock<Mutex> lock(&logMutex);
    if (logFile && unflushed) {
        std::fflush(logFile.get());
        unflushed = false;
    }
}

void CLog::FlushIfDueLocked(Clock::time_point now)
{
    // A clock set back counts as due: better one flush too many than a line
    // that waits for the clock to catch up.
    if (logFile && unflushed && (now - unflushedSince >= FlushDelay || now < unflushedSince)) {
        std::fflush(logFile.get());
        unflushed = false;
    }
}

void CLog::SetFileOptions(bool flushEveryLine, uint32_t maxBytes)
{
    ScopedLock<Mutex> lock(&logMutex);
    flush = flushEveryLine;
    maxFileSize = maxBytes;
    if (flush && logFile && unflushed) {
        std::fflush(logFile.get());
        unflushed = false;
    }
}

int CLog::SetLogToFile(std::string name)
{
    ScopedLock<Mutex> lock(&logMutex);

    fileName = std::move(name);
    logFile.reset();
    unflushed = false;
    if (fileName.empty())
        return -1;
    logFile.reset(std::fopen(fileName.c_str(), "at+"));
    if (!logFile) {
        fileName.clear();
        return -1;
    }
    struct stat status {};
    logFileBytes = ::fstat(::fileno(logFile.get()), &status) == 0 ? static_cast<unsigned long long>(status.st_size) : 0;
    return 0;
}
