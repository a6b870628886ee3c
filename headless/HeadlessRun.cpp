#include "HeadlessRun.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>

#include "Log.h"
#include "StderrSink.h"
#include "StopSignals.h"

namespace {

CLog &Logger()
{
    return *CSingleton<CLog>::Instance();
}

std::string SystemError(const char *call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

// The session's lines go to the log; a stop signal waiting in `signals`
// ends a join between two requests and is read by the loop after it.
CMembershipSession::Environment Logged(CMembershipSession::Environment environment, int signals)
{
    if (!environment.stopRequested)
        environment.stopRequested = [signals] {
            pollfd slot{signals, POLLIN, 0};
            return ::poll(&slot, 1, 0) > 0;
        };
    environment.log = [](const std::string &text) { Logger().Log("%s", text.c_str()); };
    // Nobody is there to see a box: what the window would show is in the log.
    environment.warn = nullptr;
    return environment;
}

} // namespace

CHeadlessRun::CHeadlessRun(const Settings &settings, CMembershipSession::Environment environment,
                           CStderrSink &sink)
    : settings(settings), sink(sink),
      signals(::signalfd(-1, &StopSignals(), SFD_CLOEXEC | SFD_NONBLOCK)),
      timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      session(Logged(std::move(environment), signals.get())),
      joinAt(Clock::now() + StartDelay)
{
    if (signals.get() < 0)
        throw std::runtime_error(SystemError("signalfd"));
    if (timer.get() < 0)
        throw std::runtime_error(SystemError("timerfd_create"));
    Logger().callbackLog.Bind<&CHeadlessRun::OnLog>(this);
}

// The session, and with it every membership, goes after this.
CHeadlessRun::~CHeadlessRun()
{
    Logger().callbackLog.Bind<&CStderrSink::OnLog>(&sink);
}

void CHeadlessRun::OnLog(const char *text)
{
    sink.OnLog(text);
    if (!flushPending && !Logger().fileName.empty()) {
        flushPending = true;
        flushAt = Clock::now() + CLog::FlushDelay;
    }
}

void CHeadlessRun::Join()
{
    try {
        session.Join(settings, JoinOrigin::Startup);
    } catch (const std::exception &) {
        // Logged by the session; the next network change tries again.
    }
}

CHeadlessRun::Clock::time_point CHeadlessRun::NextDeadline() const
{
    Clock::time_point next = Clock::time_point::max();
    if (joinPending)
        next = std::min(next, joinAt);
    if (flushPending)
        next = std::min(next, flushAt);
    if (const auto settle = session.NextDeadline())
        next = std::min(next, *settle);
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
    if (const auto settle = session.NextDeadline(); settle && now >= *settle) {
        // A change that needed no join is worth a line as well: what the
        // kernel holds after it.
        if (!session.OnDeadline(now) && !session.StatusText().empty())
            Logger().Log("Network change: %s", session.StatusText().c_str());
    }
    if (flushPending && now >= flushAt) {
        flushPending = false;
        // Everything written until now is due, whatever the wall clock did meanwhile.
        Logger().Flush();
    }
}

int CHeadlessRun::Run()
{
    enum { SignalSlot, TimerSlot, WatchSlot, SlotCount };
    pollfd slots[SlotCount] = {};
    slots[SignalSlot] = {signals.get(), POLLIN, 0};
    slots[TimerSlot] = {timer.get(), POLLIN, 0};
    // A negative descriptor is skipped by poll.
    slots[WatchSlot] = {session.WatchDescriptor(), POLLIN, 0};

    for (;;) {
        ArmTimer(NextDeadline());
        if (::poll(slots, SlotCount, -1) < 0) {
            if (errno == EINTR)
                continue;
            Logger().Log("Stopped: %s", SystemError("poll").c_str());
            return 1;
        }
        if (slots[SignalSlot].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                Logger().Log("Stopped by SIG%s", sigabbrev_np(static_cast<int>(info.ssi_signo)));
                return 0;
            }
        }
        if (slots[WatchSlot].revents != 0)
            session.OnWatchReadable(Clock::now());
        if (slots[TimerSlot].revents & POLLIN) {
            uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(timer.get(), &expirations, sizeof expirations);
        }
        RunDueWork(Clock::now());
    }
}
