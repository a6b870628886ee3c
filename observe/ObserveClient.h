#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "FileDescriptor.h"
#include "LogCallback.h"
#include "ObserveProtocol.h"
#include "StreamReport.h"

struct JoinPlan;

// Starts the observing helper, hands it the group list and interfaces, and
// reads its reports. The caller polls Descriptor() (a QSocketNotifier in the
// window, poll in the headless loop) and calls ReadReports when it is
// readable. Sends never wait: what the socket does not take now stays queued
// until Flush, which the caller calls when the descriptor is writable while
// WantsWrite() (or FlushFor, which waits a bounded time).
class CObserveClient {
public:
    enum class State {
        Stopped,         // not started, or ended by the caller
        Running,         // the helper said it is ready
        NeedsPermission, // the helper lacks CAP_NET_RAW
        Failed,          // the helper could not be started
        Ended,           // the helper ran and ended by itself (killed, crashed)
        NotAnswering,    // running, but late with its reports (stopped, hung)
    };
    using Clock = std::chrono::steady_clock;
    // What the traffic columns show once the helper has ended by itself.
    static constexpr const char *StoppedText = "stopped";
    // What they show while it is late with its reports: its last figures
    // may be stale.
    static constexpr const char *NotAnsweringText = "not answering";
    // The least a helper may be late before it counts as not answering.
    static constexpr std::chrono::milliseconds AnswerGrace{2000};
    // What the traffic columns show when the helper lacks the capability.
    static constexpr const char *NeedsPermissionText = "needs permission";
    // What lets a user run the installed helper (members of the group velmora
    // may, when the package was told so), and log in again after it.
    static constexpr const char *PermissionCommand = "sudo usermod -aG velmora USER";

    // Where the helper lies, seen from the program `program` that starts it:
    // beside it, in the install prefix's libexec/velmora, or in the build
    // tree's observe folder. Empty when none exists. One this user may not
    // run counts as well: starting it then says that it needs permission.
    static std::string HelperPath(const std::string &program);

    // Takes a line the log should show (a querier missing or back) with its severity.
    using LogLine = std::function<void(const std::string &text, LogSeverity severity)>;
    // By default the lines go to the process's log.
    explicit CObserveClient(LogLine log = {});
    ~CObserveClient();
    CObserveClient(const CObserveClient &) = delete;
    CObserveClient &operator=(const CObserveClient &) = delete;

    // Starts `command` (the helper's path and its arguments, or a launcher
    // before them). False when it cannot be started; State() is then
    // NeedsPermission when this user may not run it, else Failed.
    bool Start(const std::vector<std::string> &command);
    // Sends the plan's groups and the interfaces to watch, queued behind
    // what is not yet written; false when the helper is gone.
    bool SetGroups(const JoinPlan &plan, const std::vector<std::string> &interfaces);
    // Whether queued messages wait for the descriptor to be writable.
    bool WantsWrite() const { return fd.get() >= 0 && sent < outgoing.size(); }
    // Writes what the socket takes now; false when the helper is gone.
    bool Flush();
    // Writes the queue, waiting at most `ms` for the helper to read, and
    // reads its reports meanwhile; false when the helper is gone (what is
    // left stays queued otherwise).
    bool FlushFor(int ms);

    // Asks the helper to watch `line`'s traffic and the queries on
    // `interface` for `seconds`; `done` gets its observation, or nothing when
    // the helper ends first. False (and `done` is not called) when it is not running.
    using ObservationDone = std::function<void(std::optional<Observation>)>;
    bool Observe(const GroupLine &line, const std::string &interface, int seconds, ObservationDone done);
    // Ends the helper and waits for it.
    void Stop();
    // Tells the helper to end without waiting for it: it closes its packet
    // sockets (which takes the kernel a while) while the caller goes on.
    // What is still queued for it is dropped; its end is then no failure
    // (Stopped, not Ended); Stop, or the destructor, waits for it.
    void AskToEnd();

    // The helper's process id; -1 when it is not running.
    pid_t ProcessId() const { return pid; }
    // Readable when the helper has written; -1 when it is not running.
    int Descriptor() const { return fd.get(); }
    // Reads what the helper has written. False once it has ended.
    bool ReadReports();

    // Running until the helper is late (see CheckAnswering): NotAnswering then.
    State GetState() const { return state == State::Running && late ? State::NotAnswering : state; }
    // When the running helper will be late unless it writes: a report period
    // after its last line while rates it gave still fall, else a heartbeat;
    // AnswerGrace after a ping. Empty when it is not running.
    std::optional<Clock::time_point> AnswerDeadline() const;
    // Marks the helper late once `now` passes AnswerDeadline; whether that
    // changed. Any line from it ends the lateness.
    bool CheckAnswering(Clock::time_point now);
    // Asks the helper for a tick at once (to learn that it counts up to now).
    bool Ping();
    // Whether a ping is not yet answered.
    bool Pinged() const { return pingedAt.has_value(); }
    // The time of the helper's last tick: it has counted everything up to it.
    // 0 before the first.
    int64_t HelperNowNs() const { return helperNowNs; }
    // Why the state is NeedsPermission or Failed, in words.
    const std::string &Detail() const { return detail; }

    // The last report per interface, group and source.
    using TrafficKey = observe::TrafficKey;
    const std::map<TrafficKey, observe::TrafficReport> &Traffic() const { return traffic; }
    // Grows whenever reports leave Traffic(), so that a reader that keeps
    // pointers into it knows they may now name other entries.
    uint64_t TrafficGeneration() const { return trafficGeneration; }
    // The last stream figures per interface, group and source.
    const std::map<TrafficKey, observe::StreamReport> &Streams() const { return streams; }
    // Datagrams the capture dropped per interface, as the helper said.
    const std::map<std::string, uint64_t> &Dropped() const { return dropped; }
    // The last query per interface and family.
    const std::map<std::pair<std::string, int>, observe::QuerierReport> &Queriers() const { return queriers; }
    // Interfaces (and family) whose querier is missing now.
    const std::map<std::pair<std::string, int>, std::string> &MissingQueriers() const { return missing; }
    // Reports ended so far; a caller waits for this to move.
    uint64_t Ticks() const { return ticks; }

private:
    void Handle(const std::vector<std::string> &fields);
    void Ended();
    // Drops what was written from the queue; false when the helper is gone.
    bool Compact();
    // Drops the reports of groups and interfaces the new list no longer watches.
    void ForgetUnwatched(const JoinPlan &plan, const std::vector<std::string> &interfaces);
    bool Send(const std::string &message);
    void DropQueued();

    LogLine log;
    FileDescriptor fd;
    pid_t pid = -1;
    State state = State::Stopped;
    // Told to end by AskToEnd.
    bool ending = false;
    std::string detail;
    std::string pending;
    std::map<TrafficKey, observe::TrafficReport> traffic;
    uint64_t trafficGeneration = 0;
    std::map<TrafficKey, observe::StreamReport> streams;
    std::map<std::pair<std::string, int>, observe::QuerierReport> queriers;
    std::map<std::pair<std::string, int>, std::string> missing;
    std::map<std::string, uint64_t> dropped;
    uint64_t ticks = 0;
    int64_t helperNowNs = 0;
    std::chrono::milliseconds reportPeriod{1000}, heartbeat{15000};
    Clock::time_point lastHeard{};
    std::optional<Clock::time_point> pingedAt;
    bool late = false;
    // Written up to `sent`; the rest waits for the socket.
    std::string outgoing;
    size_t sent = 0;
    uint64_t lastObservation = 0;
    std::map<uint64_t, ObservationDone> observations;
    std::map<uint64_t, observe::StreamReport> lookStreams;
};


// The interfaces that hold the plan's joined groups, as the join found
// them: no second read of the kernel's tables, which grows with the list.
std::vector<std::string> InterfacesOfPlan(const JoinPlan &plan);
