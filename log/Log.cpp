#include "Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LineText.h"
#include "PrintableText.h"
#include "Mutex.h"
#include "ScopedLock.h"
#include "SystemCalls.h"

namespace {

// The open log file's descriptor and the lines accepted for it and not yet
// written. At process exit what still waits is written before the close.
class LogFileDescriptor {
public:
    ~LogFileDescriptor()
    {
        if (fd >= 0)
            WriteAll(fd, pending);
        Reset();
    }
    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    void Reset(int next = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = next;
    }

    std::string pending;

private:
    int fd = -1;
};

// Lines wait in memory and go to the file in one write once this much has
// gathered, or when they are due.
constexpr size_t WriteAtBytes = 64 * 1024;
// While the file cannot be written, lines wait for it up to this much; the
// ones beyond are lost and counted.
constexpr size_t HoldBytes = 1024 * 1024;

// All of it exists once per process, independent of the logger object: the
// lock guards every logging call, and the file outlives the logger so that
// it is closed only at process exit.
Mutex logMutex;
LogFileDescriptor logFile;
std::string &pending = logFile.pending;
// Bytes in the open log file as this process sees it: its size when opened
// plus every line accepted since. Asking the file instead costs a system
// call on every line.
unsigned long long logFileBytes = 0;
// The last write failed and was reported; lines lost since.
bool writeFailing = false;
size_t lostLines = 0;
// Texts for the receiver and standard error, gathered under the lock while
// the file is worked on.
std::string problems;

int OpenForAppending(const std::string &name, int extraFlags = 0)
{
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0666);
}

// The prefix of the second last written; only touched under the lock.
// Converting to local time costs more than the rest of a line, and a busy
// logger writes many lines per second.
std::time_t prefixSecond = -1;
char prefixText[LocalTimeLength + 1];

// Writes "YYYY-MM-DD HH:MM:SS " in local time; exactly PrefixLength bytes.
void WritePrefix(char *out, CLog::Clock::time_point when)
{
    static_assert(CLog::PrefixLength == LocalTimeLength + 1);
    const std::time_t seconds = CLog::Clock::to_time_t(when);
    if (seconds != prefixSecond) {
        FormatLocalTime(prefixText, seconds);
        prefixSecond = seconds;
    }
    std::memcpy(out, prefixText, LocalTimeLength);
    out[LocalTimeLength] = ' ';
}

} // namespace

CLog::Clock::time_point CLog::CoarseNow()
{
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return Clock::now();
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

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
    // Messages quote files, group lines and the system's words; whatever of
    // them would steer a terminal or a log viewer is escaped here, once for
    // every destination, after line breaks became spaces. Quotes escaped
    // already pass through unchanged. Nearly every message has nothing to
    // change, line breaks included, and is looked at once.
    if (!IsPrintableText(std::string_view(text, length))) {
        length = FoldLineBreaks(text, length);
        const std::string shown = PrintableText(std::string_view(text, length), PrintableTabs::Escaped, MaxTextLength);
        std::memcpy(text, shown.data(), shown.size());
        length = shown.size();
    }
    text[length++] = '\n';
    text[length] = '\0';
    const size_t lineLength = PrefixLength + length;

    if (logFile)
        WriteLineLocked(buffer, lineLength, now);

    if (callbackLog.Assigned())
        callbackLog(buffer, severity);
    ReportProblemsLocked(now);
}

void CLog::WriteLineLocked(const char *line, size_t length, Clock::time_point now)
{
    // The file that already holds something moves aside before the line
    // that would pass the limit; that line starts the new file, however long.
    if (maxFileSize != 0 && logFileBytes > 0 && logFileBytes + length > maxFileSize) {
        RotateLocked();
        if (!logFile)
            return;
    }
    if (writeFailing && pending.size() + length > HoldBytes) {
        ++lostLines;
    } else {
        pending.append(line, length);
        logFileBytes += length;
    }
    if (!unflushed) {
        unflushed = true;
        unflushedSince = now;
    }
    if (flush || pending.size() >= WriteAtBytes)
        WritePendingLocked();
    else
        FlushIfDueLocked(now);
}

void CLog::WritePendingLocked()
{
    const auto [done, error] = WriteAll(logFile.get(), pending, write);
    // What a short write left stays in order for the next try, so a line
    // that reaches the file late still reaches it whole.
    pending.erase(0, done);
    if (error != 0) {
        if (!writeFailing) {
            writeFailing = true;
            problems += "The log file " + fileName + " cannot be written: " + std::strerror(error)
                + "; its lines wait in memory until it can\n";
        }
        return;
    }
    unflushed = false;
    if (writeFailing) {
        writeFailing = false;
        problems += "The log file " + fileName + " is written again";
        if (lostLines > 0)
            problems += "; " + std::to_string(lostLines) + (lostLines == 1 ? " line was" : " lines were")
                + " lost meanwhile";
        problems += '\n';
        lostLines = 0;
    }
}

void CLog::RotateLocked()
{
    // Everything so far belongs to the file that moves aside.
    WritePendingLocked();
    logFile.Reset();
    const std::string rotated = fileName + RotatedSuffix;
    int extraFlags = 0;
    if (::rename(fileName.c_str(), rotated.c_str()) != 0) {
        // A folder that takes no renames: the file starts afresh instead,
        // so that the limit still holds.
        problems += "The log file " + fileName + " cannot be moved to " + rotated + ": " + std::strerror(errno)
            + "; it starts empty\n";
        extraFlags = O_TRUNC;
    }
    logFile.Reset(OpenForAppending(fileName, extraFlags));
    logFileBytes = 0;
    if (!logFile) {
        problems += "The log file " + fileName + " cannot be opened again: " + std::strerror(errno) + '\n';
        pending.clear();
        writeFailing = false;
        lostLines = 0;
        fileName.clear();
    }
}

void CLog::ReportProblemsLocked(Clock::time_point now)
{
    if (problems.empty())
        return;
    std::string texts;
    texts.swap(problems);
    for (size_t start = 0, end; (end = texts.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string text = texts.substr(start, end - start);
        if (problemsToStderr)
            WriteAll(STDERR_FILENO, "velmora: " + text + "\n");
        if (callbackLog.Assigned()) {
            char prefix[PrefixLength];
            WritePrefix(prefix, now);
            const std::string line = std::string(prefix, PrefixLength) + text + "\n";
            callbackLog(line.c_str());
        }
    }
}

void CLog::FlushIfDue(Clock::time_point now)
{
    ScopedLock<Mutex> lock(&logMutex);
    FlushIfDueLocked(now);
    ReportProblemsLocked(now);
}

void CLog::Flush()
{
    ScopedLock<Mutex> lock(&logMutex);
    if (logFile && unflushed)
        WritePendingLocked();
    ReportProblemsLocked(clock());
}

void CLog::FlushIfDueLocked(Clock::time_point now)
{
    // A clock set back counts as due: better one flush too many than a line
    // that waits for the clock to catch up. While the file cannot be
    // written, this is also the retry.
    if (logFile && unflushed && (now - unflushedSince >= FlushDelay || now < unflushedSince)) {
        WritePendingLocked();
        if (unflushed)
            unflushedSince = now;
    }
}

void CLog::SetFileOptions(bool flushEveryLine, uint32_t maxBytes)
{
    ScopedLock<Mutex> lock(&logMutex);
    flush = flushEveryLine;
    maxFileSize = maxBytes;
    if (flush && logFile && unflushed)
        WritePendingLocked();
    ReportProblemsLocked(clock());
}

int CLog::SetLogToFile(std::string name)
{
    ScopedLock<Mutex> lock(&logMutex);

    if (logFile && unflushed)
        WritePendingLocked();
    ReportProblemsLocked(clock());
    // The same file opened again (a reload does) keeps the lines that wait
    // for it, in order, and its failure, which is not said again. Another
    // file starts with a clean slate: what the old one could not take is
    // lost with it.
    const bool sameFile = logFile && !name.empty() && name == fileName;
    if (!sameFile) {
        pending.clear();
        writeFailing = false;
        lostLines = 0;
        unflushed = false;
    }
    logFile.Reset();
    fileName = std::move(name);
    if (fileName.empty())
        return -1;
    logFile.Reset(OpenForAppending(fileName));
    if (!logFile) {
        fileName.clear();
        pending.clear();
        writeFailing = false;
        lostLines = 0;
        unflushed = false;
        return -1;
    }
    struct stat status {};
    logFileBytes = ::fstat(logFile.get(), &status) == 0 ? static_cast<unsigned long long>(status.st_size) : 0;
    logFileBytes += pending.size();
    return 0;
}
