/*
 * Runs the helper as a child process and exchanges text lines with it over one socket pair.
 * Outgoing messages gather in a queue that Flush writes without blocking; incoming bytes gather
 * until ReadReports splits them into messages, which Handle turns into stored reports, log lines,
 * state changes or callbacks. Start has to succeed before anything can be sent, since sending
 * fails while there is no descriptor. Ended and Stop both close the socket, answer the waiting
 * observations with nothing and reap the child.
 */
#include "ObserveClient.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "GroupLine.h"
#include "JoinGroups.h"
#include "Log.h"
#include "SystemCalls.h"
#include "WatchedGroups.h"

extern char **environ;

namespace {

constexpr const char *Name = "velmora-observe";

// "/usr/bin/app" gives "/usr/bin" and a bare "app" gives ".". "/app" gives an empty string, which
// still works because the callers append a slash.
std::string Folder(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

std::string CObserveClient::HelperPath(const std::string &program)
{
    const std::string folder = Folder(program);
    // The first regular file wins, so a helper beside the program hides an installed one. stat
    // follows symbolic links, and a folder of the same name is passed over.
    for (const std::string &candidate :
         {folder + "/" + Name, folder + "/../libexec/velmora/" + Name, folder + "/../observe/" + Name})
        if (struct stat file{}; ::stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode))
            return candidate;
    return {};
}

CObserveClient::CObserveClient(LogLine logLine) : log(std::move(logLine))
{
    // Handle calls `log` without testing it, so it must hold a function from here on. The text
    // goes through "%s" because a percent sign in it would otherwise be read as a format.
    if (!log)
        log = [](const std::string &line, LogSeverity severity) {
            CSingleton<CLog>::Instance()->LogAt(severity, "%s", line.c_str());
        };
}

CObserveClient::~CObserveClient() { Stop(); }

bool CObserveClient::Start(const std::vector<std::string> &command)
{
    // An earlier helper is ended and reaped first, or its process id and socket would be
    // overwritten. Failed is set ahead of the attempt so that each early return leaves it in
    // place.
    Stop();
    state = State::Failed;
    if (command.empty()) {
        detail = std::string("the observing helper (") + Name + ") is not installed";
        return false;
    }
    // One socket for both directions: a write to a helper that is gone fails
    // with EPIPE instead of raising SIGPIPE in the caller.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        detail = std::strerror(errno);
        return false;
    }
    FileDescriptor mine(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on standard input and output lose the close-on-exec flag, while the two
    // original descriptors keep it and vanish in the child.
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    // posix_spawn takes pointers to writable, null-terminated strings, so a copy of the command is
    // kept alive until the call is over. The first element is used as a path; PATH is not
    // searched.
    std::vector<std::string> args = command;
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the helper's end: while it stayed open, recv would never
    // report the end of the stream after the helper exits.
    theirs.Reset();
    // posix_spawn returns the error number itself and leaves `pid` unspecified on failure. It goes
    // back to -1 because Stop and Ended wait for any positive value.
    if (spawned != 0) {
        pid = -1;
        // The package lets only the group velmora run the helper.
        if (spawned == EACCES || spawned == EPERM)
            state = State::NeedsPermission;
        detail = "cannot start " + command[0] + ": " + std::strerror(spawned);
        return false;
    }
    fd = std::move(mine);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // A new helper counts from zero: what the last one said is no traffic
    // now, and its absence no silence.
    traffic.clear();
    ++trafficGeneration;
    queriers.clear();
    missing.clear();
    dropped.clear();
    helperNowNs = 0;
    // The helper gets a full waiting time before its first line: without traffic and with a 15 s
    // heartbeat, that is 30 s.
    lastHeard = Clock::now();
    pingedAt.reset();
    late = false;
    state = State::Running;
    ending = false;
    detail.clear();
    return true;
}

namespace {

// The plan's groups as the helper watches them, for the lookup alone: one
// line at a time, with no text.
CWatchedGroups WatchedOf(const JoinPlan &plan)
{
    CWatchedGroups watched;
    GroupLine each;
    for (const PlannedLine &line : plan.lines) {
        each.kind = line.kind;
        each.lineNumber = line.lineNumber;
        each.family = line.family;
        each.hasSource = line.hasSource;
        each.source = line.source;
        each.group = line.group;
        each.count = line.count;
        watched.Add(each);
    }
    watched.Finish();
    return watched;
}

} // namespace

bool CObserveClient::SetGroups(const JoinPlan &plan, const std::vector<std::string> &interfaces)
{
    // Written straight into the queue: a long list is not held twice.
    if (!Compact())
        return false;
    ForgetUnwatched(plan, interfaces);
    size_t bound = outgoing.size() + 6; // and "apply\n"
    for (const PlannedLine &line : plan.lines)
        bound += observe::GroupMessageBound(line, plan.LabelOf(line));
    // "interface", a separator and the line break make 11 bytes, and each byte of the name may
    // take two: "eth0" reserves 19. Reserving the upper bound once spares a long queue from being
    // copied as it grows.
    for (const std::string &interface : interfaces)
        bound += 11 + 2 * interface.size();
    outgoing.reserve(bound);
    // What the socket takes on the way is not held: a helper that reads
    // keeps the queue short (and its untouched pages unused). A full socket
    // is tried again only after the next 64 KiB, not at every line.
    constexpr size_t Chunk = 65536;
    // With 1000 bytes left over, the first try comes at 66536. If the socket is full at 70000, the
    // next comes at 135536; if it took everything, the queue is emptied and the next comes at
    // 65536.
    size_t flushAt = outgoing.size() + Chunk;
    for (const PlannedLine &line : plan.lines)
        if (line.kind == GroupLineKind::Plain || line.kind == GroupLineKind::Group) {
            observe::AppendGroup(outgoing, line, plan.LabelOf(line));
            outgoing += '\n';
            if (outgoing.size() >= flushAt) {
                if (!Flush())
                    return false;
                if (sent == outgoing.size()) {
                    outgoing.clear();
                    sent = 0;
                }
                flushAt = outgoing.size() + Chunk;
            }
        }
    for (const std::string &interface : interfaces)
        (outgoing += observe::JoinFields({"interface", interface})) += '\n';
    // This closes the list, so it has to follow the group and interface lines.
    outgoing += "apply\n";
    return Flush();
}

void CObserveClient::ForgetUnwatched(const JoinPlan &plan, const std::vector<std::string> &interfaces)
{
    if (traffic.empty() && streams.empty())
        return;
    // The helper stops reporting what the new list leaves out; a last report
    // kept would count as traffic and then as a group fallen silent.
    const CWatchedGroups watched = WatchedOf(plan);
    const auto unwatched = [&](const auto &entry) {
        const TrafficKey &key = entry.first;
        // An entry goes when either its interface or its group is no longer in the list. The
        // source in the key is not asked about.
        return std::find(interfaces.begin(), interfaces.end(), key.interface) == interfaces.end()
            || !watched.Holds(AddressKey::From(key.group));
    };
    const size_t forgotten = std::erase_if(traffic, unwatched);
    std::erase_if(streams, unwatched);
    // Erasing from a map leaves pointers to the other entries valid, so readers are disturbed only
    // when something really went.
    if (forgotten > 0)
        ++trafficGeneration;
}

bool CObserveClient::Observe(const GroupLine &line, const std::string &interface, int seconds, ObservationDone done)
{
    // The number ties the answer to its callback. It is used up even when sending fails, so no two
    // requests share one.
    const uint64_t id = ++lastObservation;
    if (!Send(observe::FormatObserve(id, line, interface, seconds) + "\n"))
        return false;
    // Stored only after Send succeeded, which is why a false return means `done` is never called.
    // The answer cannot come too early, as it is handled only in ReadReports.
    observations[id] = std::move(done);
    return true;
}

bool CObserveClient::Compact()
{
    if (fd.get() < 0)
        return false;
    // What was written goes first, so that a long queue is not moved on every send.
    if (sent == outgoing.size()) {
        outgoing.clear();
        sent = 0;
    } else if (sent > outgoing.size() / 2) {
        // The front is cut only once more than half is written: at 600 of 1000 bytes the other 400
        // are moved, at 400 nothing is. Each cut thus moves fewer bytes than it frees.
        outgoing.erase(0, sent);
        sent = 0;
    }
    return true;
}

bool CObserveClient::Send(const std::string &message)
{
    if (!Compact())
        return false;
    outgoing += message;
    return Flush();
}

// True means the helper is still reachable, not that everything was written; WantsWrite tells the
// difference. A failed write leaves the descriptor open, so that ReadReports can still fetch the
// helper's last messages and reap it.
bool CObserveClient::Flush()
{
    while (fd.get() >= 0 && sent < outgoing.size()) {
        const ssize_t wrote = RetryInterrupted([&] {
            return ::send(fd.get(), outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return fd.get() >= 0;
}

bool CObserveClient::FlushFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Flush() && WantsWrite()) {
        // Rounded up, because a remainder of 0.3 ms cut to 0 would end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        // Its reports are read meanwhile: a helper blocked on writing them would not read.
        pollfd ready{fd.get(), POLLIN | POLLOUT, 0};
        // ReadReports may find that the helper has ended and close the descriptor; Flush then
        // returns false and ends the loop.
        if (::poll(&ready, 1, static_cast<int>(left)) == 1 && (ready.revents & POLLIN))
            ReadReports();
    }
    return fd.get() >= 0;
}

void CObserveClient::DropQueued()
{
    outgoing.clear();
    sent = 0;
    // Whoever waits for an observation learns that none comes.
    auto waiting = std::move(observations);
    // The callbacks run on a local map, so one that calls Observe can add an entry without
    // disturbing this loop.
    observations.clear();
    for (auto &[id, done] : waiting)
        if (done)
            done(std::nullopt);
}

bool CObserveClient::ReadReports()
{
    if (fd.get() < 0)
        return false;
    for (;;) {
        char buffer[65536];
        const ssize_t got = RetryInterrupted([&] { return ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            // What it wrote before it ended says why (it needs permission).
            for (const std::vector<std::string> &fields : observe::TakeMessages(pending))
                Handle(fields);
            // Ended replaces only a Running state, so a needs-permission message handled just
            // before keeps its state and its text.
            Ended();
            return false;
        }
        pending.append(buffer, static_cast<size_t>(got));
        // Any bytes count as a sign of life, even half a line.
        lastHeard = Clock::now();
        late = false;
    }
    for (const std::vector<std::string> &fields : observe::TakeMessages(pending))
        Handle(fields);
    return true;
}

void CObserveClient::Handle(const std::vector<std::string> &fields)
{
    // A message needs at least one field. Unknown kinds and reports that do not parse are passed
    // over without a word.
    const std::string &kind = fields[0];
    if (kind == "traffic") {
        if (auto report = observe::ParseTraffic(fields))
            if (auto key = observe::KeyOf(report->interface, report->group, report->source))
                traffic[std::move(*key)] = std::move(*report);
    } else if (kind == "stream") {
        if (auto report = observe::ParseStream(fields))
            if (auto key = observe::KeyOf(report->interface, report->group, report->source))
                streams[std::move(*key)] = std::move(*report);
    } else if (kind == "querier") {
        if (auto report = observe::ParseQuerier(fields))
            queriers[{report->interface, report->family}] = std::move(*report);
    } else if ((kind == "querier-missing" || kind == "querier-back") && fields.size() == 5) {
        // The fields are kind, interface, family, severity and text; any family other than "6" is
        // taken as IPv4.
        const std::pair<std::string, int> key{fields[1], fields[2] == "6" ? AF_INET6 : AF_INET};
        if (kind == "querier-missing")
            missing[key] = fields[4];
        else
            missing.erase(key);
        log(fields[4], observe::ParseSeverity(fields[3]));
    } else if (kind == "needs-permission") {
        state = State::NeedsPermission;
        detail = fields.size() > 1 ? fields[1] : NeedsPermissionText;
    } else if (kind == "log" && fields.size() == 3) {
        log(fields[2], observe::ParseSeverity(fields[1]));
    } else if (kind == "observation-stream" && fields.size() > 2) {
        // The streams of a look, just before its observation.
        uint64_t id = 0;
        // The number comes second, and what follows it is handed to ParseStream as a message of
        // its own. The result is parked under that number until the observation arrives.
        if (auto report = observe::ParseStream({fields.begin() + 2, fields.end()}); report && observe::ToNumber(fields[1], id))
            lookStreams[id] = std::move(*report);
    } else if (kind == "observation") {
        if (auto answer = observe::ParseObservation(fields)) {
            if (const auto stream = lookStreams.find(answer->first); stream != lookStreams.end()) {
                answer->second.stream = std::move(stream->second);
                lookStreams.erase(stream);
            }
            const auto waiting = observations.find(answer->first);
            if (waiting != observations.end()) {
                // The entry is taken out before the call, because the callback may start another
                // observation or stop the client and so change the map.
                const ObservationDone done = std::move(waiting->second);
                observations.erase(waiting);
                if (done)
                    done(std::move(answer->second));
            }
        }
    } else if (kind == "tick") {
        ++ticks;
        if (fields.size() == 2)
            observe::ToNumber(fields[1], helperNowNs);
        // Any tick settles a ping, whether it was asked for or came by itself.
        pingedAt.reset();
    } else if (kind == "ready") {
        int reportMs = 0, heartbeatMs = 0;
        // Both periods are taken or neither: a missing, unreadable or non-positive value leaves
        // the previous pair in force.
        if (fields.size() == 3 && observe::ToNumber(fields[1], reportMs) && observe::ToNumber(fields[2], heartbeatMs)
            && reportMs > 0 && heartbeatMs > 0) {
            reportPeriod = std::chrono::milliseconds(reportMs);
            heartbeat = std::chrono::milliseconds(heartbeatMs);
        }
    } else if (kind == "dropped" && fields.size() == 3) {
        uint64_t count = 0;
        if (observe::ToNumber(fields[2], count))
            dropped[fields[1]] = count;
    }
}

void CObserveClient::Ended()
{
    // Closed before the callbacks run, so that one which asks for a new observation is refused
    // instead of queued for a dead helper.
    fd.Reset();
    DropQueued();
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // After AskToEnd the end was wanted and counts as Stopped. Otherwise the wait status
        // supplies the reason, such as "status 3" for an exit or "signal 9" for a kill.
        if (state == State::Running && ending) {
            state = State::Stopped;
        } else if (state == State::Running) {
            state = State::Ended;
            detail = WIFEXITED(status) ? "the observing helper ended with status " + std::to_string(WEXITSTATUS(status))
                                       : "the observing helper was ended by signal " + std::to_string(WTERMSIG(status));
        }
    }
}

std::optional<CObserveClient::Clock::time_point> CObserveClient::AnswerDeadline() const
{
    if (fd.get() < 0 || state != State::Running)
        return std::nullopt;
    // While a rate it gave is above zero, the helper reports every period.
    const bool reporting = std::any_of(traffic.begin(), traffic.end(),
                                       [](const auto &entry) { return entry.second.packetRate > 0; });
    // With a 1 s report period and traffic flowing, the helper is late 3 s after its last bytes (1
    // + 2); idle with a 15 s heartbeat, after 30 s (15 + 15).
    const auto gap = reporting ? reportPeriod : heartbeat;
    Clock::time_point deadline = lastHeard + gap + std::max(AnswerGrace, gap);
    // A ping can only shorten the wait. Last heard at 10 s and pinged at 12 s, an idle helper is
    // due at 14 s instead of 40 s; other output at 13 s moves that to 15 s.
    if (pingedAt)
        deadline = std::min(deadline, std::max(lastHeard, *pingedAt) + AnswerGrace);
    return deadline;
}

bool CObserveClient::CheckAnswering(Clock::time_point now)
{
    const auto deadline = AnswerDeadline();
    // True is returned only on the change to late, so a caller that polls this reacts once.
    // ReadReports clears the mark.
    if (late || !deadline || now < *deadline)
        return false;
    late = true;
    return true;
}

bool CObserveClient::Ping()
{
    // One ping is outstanding at a time: a second call sends nothing and reports the first as
    // still pending.
    if (pingedAt || state != State::Running)
        return pingedAt.has_value();
    pingedAt = Clock::now();
    return Send("ping\n");
}

// Only the writing half is closed. Reports can still be read, and ReadReports later meets the end
// of the stream, where Ended sees `ending` and reaps the child.
void CObserveClient::AskToEnd()
{
    // The helper ends when its input does; nothing queued goes to it any more.
    if (fd.get() >= 0 && ::shutdown(fd.get(), SHUT_WR) == 0)
        ending = true;
    DropQueued();
}

void CObserveClient::Stop()
{
    if (fd.get() >= 0) {
        // The helper ends when its input does.
        ::shutdown(fd.get(), SHUT_WR);
        pollfd done{fd.get(), POLLIN, 0};
        char buffer[4096];
        // What still comes is read and thrown away, so a helper blocked on a write can finish. The
        // 2 s limit each silence, not the whole wait.
        while (::poll(&done, 1, 2000) == 1 && ::recv(fd.get(), buffer, sizeof buffer, 0) > 0)
            ;
        fd.Reset();
    }
    if (pid > 0) {
        // A child that has already exited is reaped here without a signal; one still running gets
        // SIGTERM and is waited for without a limit.
        if (::waitpid(pid, nullptr, WNOHANG) != pid) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    DropQueued();
    // Failed, NeedsPermission and Ended survive, so GetState and Detail still explain what
    // happened.
    if (state == State::Running)
        state = State::Stopped;
}

std::vector<std::string> InterfacesOfPlan(const JoinPlan &plan)
{
    std::vector<unsigned> indexes;
    // Each interface index is kept once, in order of first appearance, so 1000 groups on two
    // interfaces need only two name lookups. An interface that has since vanished has no name and
    // is left out.
    for (const GroupState &state : plan.states)
        if (state.outcome == GroupState::Outcome::Joined && state.device != 0
            && std::find(indexes.begin(), indexes.end(), state.device) == indexes.end())
            indexes.push_back(state.device);
    std::vector<std::string> devices;
    for (const unsigned index : indexes) {
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(index, name))
            devices.emplace_back(name);
    }
    return devices;
}
