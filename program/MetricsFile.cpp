#include "MetricsFile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "MembershipSession.h"

MembershipCounts CountMemberships(const CMembershipSession &session)
{
    MembershipCounts counts;
    if (session.LastReport() == nullptr)
        return counts;
    // From the group states, as the rows' states are made, without making the rows.
    for (const GroupState &state : session.Plan().states) {
        if (state.outcome != GroupState::Outcome::Joined)
            ++counts.refused;
        else if (state.held)
            ++counts.joined;
        else
            ++counts.missing;
    }
    return counts;
}

std::string MetricsText(const MembershipCounts &counts, uint64_t rejoins,
                        std::chrono::system_clock::time_point lastCheck, bool up, const ObservedMetrics *observed)
{
    const double seconds = std::chrono::duration<double>(lastCheck.time_since_epoch()).count();
    char buffer[2048];
    std::snprintf(buffer, sizeof buffer,
                  "# HELP velmora_groups Groups of the list by state: joined and held by the kernel, joined but "
                  "missing from the kernel's table, or refused; while the wire is watched also receiving, with a packet "
                  "on the wire in the last 10 s (seen arriving, not counted at a socket).\n"
                  "# TYPE velmora_groups gauge\n"
                  "velmora_groups{state=\"joined\"} %" PRIu64 "\n"
                  "velmora_groups{state=\"missing\"} %" PRIu64 "\n"
                  "velmora_groups{state=\"refused\"} %" PRIu64 "\n"
                  "%s"
                  "# HELP velmora_rejoins_total Joins made again after a network change.\n"
                  "# TYPE velmora_rejoins_total counter\n"
                  "velmora_rejoins_total %" PRIu64 "\n"
                  "# HELP velmora_last_check_timestamp_seconds When the memberships were last joined or checked, "
                  "in seconds since the epoch.\n"
                  "# TYPE velmora_last_check_timestamp_seconds gauge\n"
                  "velmora_last_check_timestamp_seconds %.3f\n"
                  "# HELP velmora_up Whether the program runs and holds the memberships.\n"
                  "# TYPE velmora_up gauge\n"
                  "velmora_up %d\n",
                  counts.joined, counts.missing, counts.refused,
                  observed ? ("velmora_groups{state=\"receiving\"} " + std::to_string(observed->receiving) + "\n").c_str()
                           : "",
                  rejoins, seconds, up ? 1 : 0);
    return observed ? buffer + observed->families : buffer;
}

std::string ReplaceMetricsFile(const std::string &path, const std::string &text)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Hidden and without the .prom ending, so that a reader of the folder
    // never takes the half-written file for one of its own.
    const std::string temporary = folder + "." + name + "." + std::to_string(::getpid()) + ".tmp";
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    const int fd = file.get();
    if (fd < 0)
        return temporary + ": " + std::strerror(errno);
    // Readable by the exporter's user whatever the umask (a unit's is 0077).
    if (::fchmod(fd, 0644) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return temporary + ": " + std::strerror(error);
    }
    int error = 0;
    for (size_t done = 0; done < text.size() && error == 0;) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written > 0)
            done += static_cast<size_t>(written);
        else if (written < 0 && errno != EINTR)
            error = errno;
        else if (written == 0)
            error = EIO;
    }
    if (!file.Close() && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return path + ": " + std::strerror(error);
    }
    return {};
}

std::string CMetricsFile::Write(const CMembershipSession &session, std::chrono::system_clock::time_point now, bool up)
{
    lastCheck = now;
    const MembershipCounts counts = up ? CountMemberships(session) : MembershipCounts{};
    ObservedMetrics watched;
    const bool watching = up && observed && observed(watched);
    std::string error = ReplaceMetricsFile(path, MetricsText(counts, rejoins, now, up, watching ? &watched : nullptr));
    // One line per reason, not one per check.
    if (error == lastError)
        return {};
    lastError = error;
    return error;
}

void CMetricsFile::Attach(CMembershipSession &session, std::function<void(const std::string &error)> report)
{
    session.changed = [this, &session, previous = std::move(session.changed), report = std::move(report)] {
        if (previous)
            previous();
        if (const std::string error = Write(session, std::chrono::system_clock::now()); !error.empty() && report)
            report(error);
    };
}
