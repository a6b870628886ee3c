#pragma once

#include <string>

// The logger's receiver in the headless program: every message becomes one
// line on a descriptor (standard error). Under the journal the leading time
// is dropped, because the journal stamps each line itself.
class CStderrSink {
public:
    CStderrSink(int fd, bool journal) : fd(fd), journal(journal) {}

    void OnLog(const char *text);

    // The line written for one message: its time stripped when `journal`,
    // line breaks inside it folded into blanks, one line break at the end.
    static std::string Line(const std::string &text, bool journal);

    // Whether `fd` is the stream the journal handed us: $JOURNAL_STREAM
    // ("device:inode") names the very file that `fd` is open on. A program
    // started from a service with its output sent elsewhere keeps its times.
    static bool IsJournalStream(int fd, const char *journalStream);

private:
    int fd;
    bool journal;
};
