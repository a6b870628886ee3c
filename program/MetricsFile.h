#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class CMembershipSession;

// The groups of a run by state, as the metrics file shows them.
struct MembershipCounts {
    uint64_t joined = 0;  // requested and held by the kernel
    uint64_t missing = 0; // requested, not held now
    uint64_t refused = 0; // refused by the parser or the system, or not requested after a refused bind
};

MembershipCounts CountMemberships(const CMembershipSession &session);

// What watching the wire adds while the observing helper runs: the groups
// with traffic now, a state of velmora_groups, and whole families of its own.
struct ObservedMetrics {
    uint64_t receiving = 0;
    std::string families; // complete # HELP / # TYPE blocks, each line ended
};

// The metrics in Prometheus' text format; `up` is false for the last file a
// run leaves when it stops; `observed` is null when nothing watches the wire.
std::string MetricsText(const MembershipCounts &counts, uint64_t rejoins,
                        std::chrono::system_clock::time_point lastCheck, bool up,
                        const ObservedMetrics *observed = nullptr);

// Replaces `path` with `text` as one step, by the settings file's rule: the
// text goes to a new file beside it (unnamed, or under a name nobody can
// guess) which is renamed over it, so a reader (the node exporter) sees the
// old file or the new one whole, never part of one. Only a regular file or
// none is replaced: a device, a FIFO, a socket or a folder at the path, or
// at the end of a link, stays as it is and the write fails. The file gets
// mode 0644 whatever the umask. Returns an empty text or why it failed.
std::string ReplaceMetricsFile(const std::string &path, const std::string &text);

// The metrics file of one run: what it has counted and where it goes.
class CMetricsFile {
public:
    explicit CMetricsFile(std::string path) : path(std::move(path)) {}

    // A settled network check that joined again.
    void CountRejoin() { ++rejoins; }
    uint64_t Rejoins() const { return rejoins; }
    const std::string &Path() const { return path; }

    // Asked at every write while the run is up; returns false when nothing
    // watches the wire. Empty: never.
    std::function<bool(ObservedMetrics &)> observed;

    // Writes the session's counts, stamped `now`. Returns an empty text or
    // why it failed, the first time it fails for a reason only; `up` false
    // marks the file of a run that has ended.
    std::string Write(const CMembershipSession &session, std::chrono::system_clock::time_point now, bool up = true);
    // Writes the file again between checks, so that the observed counters
    // move; the time of the last check stays that of the last Write.
    std::string Refresh(const CMembershipSession &session) { return Write(session, lastCheck); }

    // Writes the file after every change the session reports (a join, a
    // check, a refresh), after the session's own `changed` receiver; an
    // error goes to `report`. The session must not outlive this object
    // with the receiver still in place.
    void Attach(CMembershipSession &session, std::function<void(const std::string &error)> report);

private:
    std::string path;
    uint64_t rejoins = 0;
    std::chrono::system_clock::time_point lastCheck;
    std::string lastError;
};
