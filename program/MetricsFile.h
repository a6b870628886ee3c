#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MetricsSink.h"
#include "GroupAddress.h"
#include "SystemCalls.h"

class CMembershipSession;
class CMetricsWriter;
struct JoinPlan;

// The groups of a run by state, as the metrics file shows them.
struct MembershipCounts {
    uint64_t joined = 0;  // requested and held by the kernel
    uint64_t missing = 0; // requested, not held now
    uint64_t refused = 0; // refused by the parser or the system, or not requested after a refused bind
};

MembershipCounts CountMemberships(const CMembershipSession &session);

// What the observing helper saw of one listed group on one interface.
struct GroupTraffic {
    std::string interface;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    int64_t lastPacketNs = 0; // 0: none yet
    // Its streams' health, once the helper has reported them; `rtp` and `ts`
    // say which figures the streams' kind has.
    bool streams = false, rtp = false, ts = false;
    uint64_t lost = 0, reordered = 0, duplicates = 0, continuityErrors = 0;
    uint64_t sources = 0, secondSources = 0;
    double jitterSeconds = -1;      // negative: unknown
    double firstPacketSeconds = -1; // negative: none since the join
};

// What watching the wire adds while the observing helper runs: the groups
// with traffic now, each group's figures, and whole families of its own.
struct ObservedMetrics {
    uint64_t receiving = 0;
    // By group and source (no source: AF_UNSPEC).
    std::map<std::pair<GroupAddress, GroupAddress>, std::vector<GroupTraffic>> traffic;
    std::string families; // complete # HELP / # TYPE blocks, each line ended
};

// What a metrics file holds beyond the counts.
struct MetricsOptions {
    static constexpr size_t DefaultSeriesLimit = 10000;
    // One series per listed group and family (--metrics-per-group).
    bool perGroup = false;
    // At most this many per-group series; the groups past it are left out,
    // and the file says how many series that cost.
    size_t seriesLimit = DefaultSeriesLimit;
    // The unit's instance (--instance); when set, every sample carries
    // unit="velmora@NAME", since the node exporter merges the files of all
    // instances and the same series from two of them would collide.
    std::string instance;
};

// What a run has counted, beside the session's own state.
struct RunFigures {
    uint64_t rejoins = 0;
    uint64_t reloadFailures = 0;
    bool lastReloadRefused = false;
    std::chrono::system_clock::time_point lastCheck;
    std::chrono::system_clock::time_point written;
    // False for the last file a run leaves when it stops.
    bool up = true;
};

// The per-group families of `plan`: whether the kernel holds each listed
// group and, while the wire is watched, its traffic, 0 before its first
// datagram; each group and source once, in list order, until `options`'
// limit. Returns how many series the limit left out.
size_t PerGroupMetrics(CMetricsWriter &out, const JoinPlan &plan, const ObservedMetrics *observed,
                       const MetricsOptions &options);

// The metrics in Prometheus' text format; `observed` is null when nothing
// watches the wire, `plan` null before the first join.
std::string MetricsText(const MembershipCounts &counts, const RunFigures &figures, const JoinPlan *plan,
                        const ObservedMetrics *observed, const MetricsOptions &options);

// Replaces `path` with `text` as one step, by the settings file's rule: the
// text goes to a new file beside it (unnamed, or under a name nobody can
// guess) which is renamed over it, so a reader (the node exporter) sees the
// old file or the new one whole, never part of one. Only a regular file or
// none is replaced: a device, a FIFO, a socket or a folder at the path, or
// at the end of a link, stays as it is and the write fails. The file gets
// mode 0644 whatever the umask. Returns an empty text or why it failed.
std::string ReplaceMetricsFile(const std::string &path, const std::string &text, const PositionedWriteCall &write = {});

// The metrics file of one run: what it has counted and where it goes.
class CMetricsFile final : public CMetricsSink {
public:
    // How often a running program writes the file even with nothing new, so
    // that its age tells a run that is gone from one that is quiet.
    static constexpr std::chrono::seconds RefreshInterval{10};

    explicit CMetricsFile(std::string path, MetricsOptions options = {})
        : path(std::move(path)), options(options)
    {
    }

    void CountRejoin() override { ++figures.rejoins; }
    uint64_t Rejoins() const { return figures.rejoins; }
    void CountReload(bool refused) override
    {
        figures.reloadFailures += refused ? 1 : 0;
        figures.lastReloadRefused = refused;
    }
    const std::string &Path() const { return path; }

    // Asked at every write while the run is up; returns false when nothing
    // watches the wire. Empty: never.
    std::function<bool(ObservedMetrics &)> observed;
    // The pwrite(2) the file goes through; a seam for tests. Empty: the system's.
    PositionedWriteCall write;

    // Writes the session's counts, stamped `now`. Returns an empty text or
    // why it failed, the first time it fails for a reason only; `up` false
    // marks the file of a run that has ended.
    std::string Write(const CMembershipSession &session, std::chrono::system_clock::time_point now,
                      bool up = true) override;
    // Writes the file again between checks, so that the observed counters
    // move and its age tells that the run is alive; the time of the last
    // check stays that of the last Write.
    std::string Refresh(const CMembershipSession &session) override { return Write(session, figures.lastCheck); }

private:
    std::string path;
    MetricsOptions options;
    RunFigures figures;
    std::string lastError;
};
