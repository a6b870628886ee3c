#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

#include "LogCallback.h"
#include "Singleton.h"

// Process-wide logger. Every message becomes one line of its own, starting
// with the local time: "2026-12-23 09:26:17 Application started\n". The same
// line reaches the log file and the receiver.
class CLog : public CSingleton<CLog> {
public:
    using Clock = std::chrono::system_clock;

    // Longest message one call keeps; longer messages are cut. The limit
    // counts the caller's text only: the time prefix and the line break come
    // on top, so a cut never eats into what the caller wrote because of them.
    static constexpr int MaxTextLength = 2046;
    // "YYYY-MM-DD HH:MM:SS "
    static constexpr int PrefixLength = 20;
    // Longest line, prefix and line break included.
    static constexpr int MaxLineLength = PrefixLength + MaxTextLength + 1;
    // With `flush` off, a written line reaches the file at the latest this
    // long after it was written, provided FlushIfDue runs at least as often.
    static constexpr std::chrono::milliseconds FlushDelay{500};

    ~CLog() override = default;

    // An informational line.
    void Log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // A line of the given severity. The file's line is the same as Log's;
    // only a receiver that takes the severity sees it (the journal's
    // priority of the headless program's standard error).
    void LogAt(LogSeverity severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void LogV(LogSeverity severity, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

    // Closes any open log file, then opens `name` for appending. An empty
    // name means no file. Returns 0 when a log file is open afterwards.
    // Opening the open file again keeps the lines that wait for it (on a
    // full disk) and does not report its failure a second time.
    int SetLogToFile(std::string name);
    // Where the size limit moves the full file: the log file's name with this
    // appended. One generation is kept; an older one gives way.
    static constexpr const char *RotatedSuffix = ".1";

    // Sets `flush` and `maxFileSize` under the lock, so that a thread that
    // logs meanwhile sees either the old pair or the new one.
    void SetFileOptions(bool flushEveryLine, uint32_t maxBytes);

    // Flushes the log file when it holds lines written at least FlushDelay
    // before `now`. An event loop calls it periodically (every FlushDelay or
    // more often); with no loop, the next Log call does the same check.
    void FlushIfDue(Clock::time_point now);
    // Flushes the log file now when it holds lines not yet flushed.
    void Flush();

    LogCallback callbackLog;
    std::string fileName;
    bool flush = false;
    // Bytes; 0 means no limit. Counted as the file's size when opened plus
    // the lines this process wrote since: lines another process appends to
    // the same file do not count. A line that would pass it moves the file
    // to its RotatedSuffix name and starts a new one.
    uint32_t maxFileSize = 0;
    // A log file that cannot be written (a full disk) is reported once, and
    // once more when it can be written again: as a line to the receiver
    // and, with this on, to standard error. A program whose receiver
    // writes standard error itself turns it off.
    bool problemsToStderr = true;

    // The time of each line; a seam for tests. Called under the lock; set
    // it before other threads log.
    std::function<Clock::time_point()> clock = &CoarseNow;
    // The wall clock as of the system's last tick (a few milliseconds
    // behind at most): a line shows whole seconds, and this costs a fifth
    // of the exact time, which a busy logger reads on every line.
    static Clock::time_point CoarseNow();
    // The write(2) the log file's lines go through; a seam for tests, called
    // under the lock. Empty: the system's.
    std::function<ssize_t(int fd, const void *data, size_t size)> write;

private:
    friend class CSingleton<CLog>;
    CLog() = default;

    void FlushIfDueLocked(Clock::time_point now);
    // Adds one line to the open log file, moving the file aside first when
    // the line would pass the size limit, and writes out what waits as
    // `flush` and the delay ask.
    void WriteLineLocked(const char *line, size_t length, Clock::time_point now);
    // Writes out the lines that wait; notes a failure, or the end of one,
    // for ReportProblemsLocked.
    void WritePendingLocked();
    void RotateLocked();
    // Hands what the file sink has to report to the receiver and standard
    // error; called at the end of every locked operation.
    void ReportProblemsLocked(Clock::time_point now);

    // When the oldest line not yet flushed was written; empty when none.
    bool unflushed = false;
    Clock::time_point unflushedSince;
};
