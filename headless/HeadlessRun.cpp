#include "HeadlessRun.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <algorithm>
#include <array>
#include <cstdint>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>

#include "ApplyLogging.h"
#include "FileLocations.h"
#include "GroupLine.h"
#include "HelperObserver.h"
#include "Log.h"
#include "ObservedMetricsFile.h"
#include "StderrSink.h"
#include "StopSignals.h"
#include "StrictSettingsLoad.h"

namespace {

CLog &Logger()
{
    return *CSingleton<CLog>::Instance();
}

std::string SystemError(const char *call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

// How long a join may wait for the observing helper to take the group list;
// the rest goes with the next read of its reports.
constexpr int HelperSendWaitMs = 1000;

// Whether a signal that ends the run waits to be read. SIGHUP ends it only
// when there is no settings file to read again; otherwise it is a reload,
// which must not cut a join short (the old sockets would close with part of
// the list unjoined). The signal stays pending for the loop to read.
bool StopSignalPending(bool hangUpReloads)
{
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return false;
    for (const int signal : StopSignalNumbers)
        if (sigismember(&pending, signal) == 1 && !(signal == SIGHUP && hangUpReloads))
            return true;
    return false;
}

// The session's lines go to the log; a stop signal waiting ends a join
// between two requests and is read by the loop after it.
CMembershipSession::Environment Logged(CMembershipSession::Environment environment, bool hangUpReloads)
{
    if (!environment.stopRequested)
        environment.stopRequested = [hangUpReloads] { return StopSignalPending(hangUpReloads); };
    environment.log = [](const std::string &text, LogSeverity severity) {
        Logger().LogAt(severity, "%s", text.c_str());
    };
    // Nobody is there to see a box: what the window would show is in the log.
    environment.warn = nullptr;
    return environment;
}

// Every group a plan asks for, source included, sorted and each once, to
// count what a reload keeps, adds and leaves: the list's groups as every
// other message counts them, so a line that names no multicast group is none.
std::vector<GroupKey> GroupKeys(const JoinPlan &plan)
{
    std::vector<GroupKey> groups;
    for (const PlannedLine &line : plan.lines) {
        if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
            continue;
        for (uint32_t i = 0; i < line.count; ++i)
            groups.push_back(KeyOf(line, i));
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// How many groups two sorted lists share.
size_t Shared(const std::vector<GroupKey> &a, const std::vector<GroupKey> &b)
{
    size_t shared = 0;
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++shared;
            ++i;
            ++j;
        }
    }
    return shared;
}

std::string Groups(size_t count)
{
    return std::to_string(count) + (count == 1 ? " group" : " groups");
}

// The service of a run: the helper it starts, and the metrics file with
// the helper's figures.
CMembershipService RunService(const Settings &record, CMembershipSession::Environment environment,
                              const CHeadlessRun::Options &options)
{
    auto helper = std::make_unique<CHelperObserver>(
        options.observeCommand,
        [](const std::string &text, LogSeverity severity) { Logger().LogAt(severity, "%s", text.c_str()); },
        HelperSendWaitMs);
    auto metrics = ObservedMetricsFile(options.metricsFile, options.metricsOptions, helper->Session());
    return CMembershipService(record, std::move(environment), std::move(helper), std::move(metrics));
}

} // namespace

CHeadlessRun::CHeadlessRun(Settings settings, CMembershipSession::Environment environment, CStderrSink &sink,
                           Options options)
    : settings(std::move(settings)), sink(sink), options(std::move(options)),
      signals(::signalfd(-1, &StopSignals(), SFD_CLOEXEC | SFD_NONBLOCK)),
      timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      service(RunService(this->settings, Logged(std::move(environment), !this->options.settingsFile.empty()),
                         this->options)),
      // The run's service was given a helper.
      observe(static_cast<CHelperObserver &>(*service.Observer()).Session()), noGroups(ListsNoGroups(this->settings)), joinAt(Clock::now() + StartDelay)
{
    if (signals.get() < 0)
        throw std::runtime_error(SystemError("signalfd"));
    if (timer.get() < 0)
        throw std::runtime_error(SystemError("timerfd_create"));
    service.AddListener([this](const ServiceEvent &event) { OnOutcome(event); });
    if (!this->options.querierRecord.empty())
        observe.Findings().SetQuerierRecord(this->options.querierRecord, this->options.settingsFile);
    Logger().callbackLog.Bind<&CHeadlessRun::OnLog>(this);
}

// The session, and with it every membership, goes after this.
CHeadlessRun::~CHeadlessRun()
{
    Logger().callbackLog.Bind<&CStderrSink::OnLog>(&sink);
}

void CHeadlessRun::OnLog(const char *text, LogSeverity severity)
{
    sink.OnLog(text, severity);
    if (!flushPending && !Logger().fileName.empty()) {
        flushPending = true;
        flushAt = Clock::now() + CLog::FlushDelay;
    }
}

void CHeadlessRun::Notify(const std::string &message) const
{
    if (options.notify)
        options.notify(message);
}

bool CHeadlessRun::ListsNoGroups(const Settings &settings)
{
    // A line at a time: the whole list parsed would cost as much as the join's plan.
    for (size_t i = 0; i < settings.multicast.groups.size(); ++i)
        if (ParseGroupLine(settings.multicast.groups[i], i + 1).kind != GroupLineKind::Skipped)
            return false;
    return true;
}

std::string CHeadlessRun::StatusLine() const
{
    return noGroups ? service.WithReloadNote("No groups listed") : service.StatusText();
}

void CHeadlessRun::OnOutcome(const ServiceEvent &)
{
    if (const std::string status = StatusLine(); !status.empty())
        Notify("STATUS=" + status);
    if (service.WritesMetrics())
        refreshAt = Clock::now() + MetricsRefresh;
}

bool CHeadlessRun::Observing() const
{
    return observe.Client().GetState() == CObserveClient::State::Running;
}

void CHeadlessRun::RefreshMetrics()
{
    refreshAt.reset();
    if (!service.WritesMetrics())
        return;
    service.RefreshMetrics();
    refreshAt = Clock::now() + MetricsRefresh;
}

void CHeadlessRun::Join()
{
    if (noGroups) {
        // Nothing to hold and nothing to watch for, until a reload lists some.
        Logger().LogAt(LogSeverity::Warning, "No groups are listed in the settings; nothing is joined");
        service.Settled();
    } else {
        try {
            service.Join(JoinOrigin::Startup);
        } catch (const std::exception &) {
            // Logged by the session; the next network change tries again.
        }
    }
    if (!ready) {
        ready = true;
        Notify("READY=1");
    }
}

void CHeadlessRun::Reload()
{
    const auto monotonic = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic.count()));
    Settings loaded;
    if (const std::string error = LoadSettingsStrictly(options.settingsFile, loaded); !error.empty()) {
        Logger().LogAt(LogSeverity::Error, "Reload refused, every membership stays as it is: %s", error.c_str());
        service.RefuseReload();
        if (ready)
            Notify("READY=1");
        return;
    }
    if (!ApplyLogging(Logger(), loaded.Logging, LogFileBeside(options.settingsFile)))
        Logger().LogAt(LogSeverity::Warning, "Cannot open the log file %s; logging to standard error only",
                       LogFileBeside(options.settingsFile).c_str());

    // The running list's plan is the session's; the new list is planned here.
    const std::vector<GroupKey> before = joinPending ? std::vector<GroupKey>() : GroupKeys(service.Session().Plan());
    const JoinPlan loadedPlan = PlanJoin(loaded.multicast.groups);
    const std::vector<GroupKey> after = GroupKeys(loadedPlan);
    const size_t kept = Shared(before, after);
    settings = std::move(loaded);
    // The plan holds every line but the skipped ones.
    noGroups = loadedPlan.lines.empty();
    service.TakeReload();
    Logger().Log("Reloaded %s: %s listed, %zu new, %zu left, %zu kept", options.settingsFile.c_str(),
                 Groups(after.size()).c_str(), after.size() - kept, before.size() - kept, kept);
    if (joinPending) {
        // Not joined yet: the start-up join takes the new list, and says
        // it is ready once it has ended.
        return;
    }
    try {
        if (noGroups) {
            // Leaves every group of the old list; the helper stops watching them.
            service.Join(JoinOrigin::User);
            Logger().LogAt(LogSeverity::Warning, "No groups are listed in the settings; nothing is joined");
        } else {
            // Only what changed is joined or left: the groups of both lists keep
            // their memberships on the sockets that hold them, untouched.
            service.Reload();
        }
    } catch (const std::exception &) {
        // Logged by the session; the next network change tries again.
    }
    Notify("READY=1");
}

CHeadlessRun::Clock::time_point CHeadlessRun::NextDeadline() const
{
    Clock::time_point next = Clock::time_point::max();
    if (joinPending)
        next = std::min(next, joinAt);
    if (flushPending)
        next = std::min(next, flushAt);
    if (const auto settle = service.Session().NextDeadline())
        next = std::min(next, *settle);
    if (const auto silence = observe.NextDeadline())
        next = std::min(next, *silence);
    // While the helper watches and no traffic has moved for a while, its
    // heartbeat wakes the run anyway and RunDueWork writes the file then;
    // the timer only backs it up, so an idle run wakes for the heartbeat
    // alone. With traffic the file keeps its own time.
    if (refreshAt) {
        const bool idle = Observing() && Clock::now() - trafficChangedAt > 2 * MetricsRefresh;
        next = std::min(next, *refreshAt + (idle ? MetricsRefresh : Clock::duration::zero()));
    }
    return next;
}

void CHeadlessRun::ArmTimer(Clock::time_point deadline)
{
    itimerspec setting{};
    if (deadline != Clock::time_point::max()) {
        // steady_clock is CLOCK_MONOTONIC, so its count is the timer's absolute time.
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
        setting.it_value.tv_sec = static_cast<time_t>(since.count() / 1000000000);
        setting.it_value.tv_nsec = static_cast<long>(since.count() % 1000000000);
        // An all-zero value would disarm the timer instead of firing at once.
        if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0)
            setting.it_value.tv_nsec = 1;
    }
    // A timer that cannot be set would leave the join waiting for ever.
    if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &setting, nullptr) != 0)
        throw std::runtime_error(SystemError("timerfd_settime"));
}

void CHeadlessRun::RunDueWork(Clock::time_point now)
{
    if (joinPending && now >= joinAt) {
        joinPending = false;
        Join();
    }
    // The check's outcome tells the status and writes the metrics.
    service.OnDeadline(now);
    // A helper gone late takes its traffic series out of the file at once.
    if (const auto silence = observe.NextDeadline(); silence && now >= *silence && observe.OnDeadline())
        RefreshMetrics();
    if (refreshAt && now >= *refreshAt)
        RefreshMetrics();
    if (flushPending && now >= flushAt) {
        flushPending = false;
        // Everything written until now is due, whatever the wall clock did meanwhile.
        Logger().Flush();
    }
}

int CHeadlessRun::Run()
{
    enum { SignalSlot, TimerSlot, WatchSlot, ObserveSlot, SlotCount };
    pollfd slots[SlotCount] = {};
    slots[SignalSlot] = {signals.get(), POLLIN, 0};
    slots[TimerSlot] = {timer.get(), POLLIN, 0};
    // A negative descriptor is skipped by poll.
    slots[WatchSlot] = {service.Session().WatchDescriptor(), POLLIN, 0};

    for (;;) {
        // The helper starts at the first join and may end.
        slots[ObserveSlot] = {observe.Descriptor(), POLLIN, 0};
        ArmTimer(NextDeadline());
        if (::poll(slots, SlotCount, -1) < 0) {
            if (errno == EINTR)
                continue;
            Logger().LogAt(LogSeverity::Error, "Stopped: %s", SystemError("poll").c_str());
            return 1;
        }
        if (slots[SignalSlot].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int signal = static_cast<int>(info.ssi_signo);
                if (signal == SIGHUP && !options.settingsFile.empty()) {
                    Reload();
                } else {
                    Notify("STOPPING=1");
                    // The memberships go first, newest first; the last metrics
                    // need none of the helper's figures. The helper is told to
                    // end before: its packet sockets close while the groups
                    // are left, and it is waited for when the run goes.
                    service.LeaveAll();
                    Logger().Log("Stopped by SIG%s", sigabbrev_np(signal));
                    service.WriteLastMetrics();
                    return 0;
                }
            }
        }
        if (slots[WatchSlot].revents != 0)
            service.Session().OnWatchReadable(Clock::now());
        if (slots[ObserveSlot].revents != 0) {
            const bool wasObserving = Observing();
            observe.OnReadable();
            if (observe.Client().TrafficGeneration() != trafficGeneration) {
                trafficGeneration = observe.Client().TrafficGeneration();
                trafficChangedAt = Clock::now();
            }
            // The helper has just said it is ready: its figures go in at once.
            if (service.WritesMetrics() && !wasObserving && Observing())
                refreshAt = Clock::now();
        }
        if (slots[TimerSlot].revents & POLLIN) {
            uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(timer.get(), &expirations, sizeof expirations);
        }
        RunDueWork(Clock::now());
    }
}
