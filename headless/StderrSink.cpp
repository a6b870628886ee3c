#include "StderrSink.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// "YYYY-MM-DD HH:MM:SS " as the logger puts it before every message.
bool StartsWithTime(const std::string &text)
{
    static constexpr char pattern[] = "dddd-dd-dd dd:dd:dd ";
    constexpr size_t length = sizeof pattern - 1;
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

} // namespace

std::string CStderrSink::Line(const std::string &text, bool journal)
{
    std::string line = journal && StartsWithTime(text) ? text.substr(20) : text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    return line;
}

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

void CStderrSink::OnLog(const char *text)
{
    const std::string line = Line(text, journal);
    // One write per line, so lines from a restarted writer never interleave.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // nowhere to report it; the log file still has the line
        done += static_cast<size_t>(written);
    }
}
