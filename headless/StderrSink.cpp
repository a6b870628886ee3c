#include "StderrSink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "SystemCalls.h"

bool CStderrSink::IsJournalStream(int fd, const char *journalStream)
{
    if (journalStream == nullptr || *journalStream == '\0')
        return false;
    uintmax_t device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(journalStream, "%ju:%ju%c", &device, &inode, &rest) != 2)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    return static_cast<uintmax_t>(status.st_dev) == device && static_cast<uintmax_t>(status.st_ino) == inode;
}

void CStderrSink::OnLog(const char *text, LogSeverity severity)
{
    // The logger's line is already one line with its line break, after a
    // time prefix of fixed length. The journal takes the line's priority
    // from a leading "<N>" in place of the time.
    char buffer[CLog::MaxLineLength + 1];
    const char *line = text;
    if (journal) {
        line = buffer;
        const int prefix = std::snprintf(buffer, sizeof buffer, "<%d>", static_cast<int>(severity));
        std::snprintf(buffer + prefix, sizeof buffer - static_cast<size_t>(prefix), "%s", text + CLog::PrefixLength);
    }
    const size_t length = std::strlen(line);
    // One write per line, so lines from a restarted writer never interleave.
    // A failure has nowhere to go; the log file still has the line.
    WriteAll(fd, std::string_view(line, length));
}
