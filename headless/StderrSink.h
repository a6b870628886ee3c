#pragma once

#include "LogCallback.h"

// The logger's receiver in the headless program: every line the logger
// makes goes on a descriptor (standard error) as it is. Under the journal
// the leading time is dropped, because the journal stamps each line itself,
// and the line starts with its priority ("<3>" error, "<4>" warning, "<6>"
// the rest), which the journal takes off and keeps.
class CStderrSink {
public:
    CStderrSink(int fd, bool journal) : fd(fd), journal(journal) {}

    void OnLog(const char *text, LogSeverity severity);

    // Whether `fd` is the stream the journal handed us: $JOURNAL_STREAM
    // ("device:inode") names the very file that `fd` is open on. A program
    // started from a service with its output sent elsewhere keeps its times.
    static bool IsJournalStream(int fd, const char *journalStream);

private:
    int fd;
    bool journal;
};
