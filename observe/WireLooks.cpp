/*
 * Runs each accepted look on a thread of its own and hands results back through a list under a
 * mutex, with a pipe as the wake-up. Accepted or refused, a request ends in Done, which files the
 * result and then writes a byte; Finished empties the pipe, takes the list and joins the threads.
 * The thread list is used without the lock, so Start, Finished and destruction belong to one
 * thread.
 */
#include "WireLooks.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include "ObserveProtocol.h"

namespace {

std::pair<int, int> WakePipe()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return {-1, -1};
    return {ends[0], ends[1]};
}

} // namespace

CWireLooks::CWireLooks() : CWireLooks(WakePipe()) {}

CWireLooks::CWireLooks(const std::pair<int, int> &pipe) : readEnd(pipe.first), writeEnd(pipe.second) {}

CWireLooks::~CWireLooks()
{
    for (auto &[id, thread] : threads)
        thread.join();
}

void CWireLooks::Start(const std::string &idText, const std::string &lineText, const std::string &interface,
                       const std::string &secondsText)
{
    Look look;
    look.interface = interface;
    int seconds = 0;
    const GroupLine line = ParseGroupLine(lineText);
    look.family = line.family;
    if (!observe::ToNumber(idText, look.id) || !observe::ToNumber(secondsText, seconds) || seconds < 1 || interface.empty()
        || (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)) {
        look.observation.error = EINVAL;
        Done(std::move(look));
        return;
    }
    seconds = std::min(seconds, MaxSeconds);
    // Copied out first, because the lambda's capture moves look away.
    const uint64_t id = look.id;
    threads.emplace_back(id, std::thread([this, line, seconds, look = std::move(look)]() mutable {
        look.observation = LookAtWire(line, look.interface, seconds);
        Done(std::move(look));
    }));
}

void CWireLooks::Done(Look look)
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        done.push_back(std::move(look));
    }
    // Sent after the result is listed, so a woken reader finds it. A full pipe loses nothing: it
    // is readable already.
    const char byte = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(writeEnd.get(), &byte, 1);
}

std::vector<CWireLooks::Look> CWireLooks::Finished()
{
    // Emptied before the list is taken: a look ending in between leaves its byte, so the next call
    // still gets woken.
    char bytes[64];
    while (::read(readEnd.get(), bytes, sizeof bytes) > 0)
        ;
    std::vector<Look> ended;
    {
        const std::lock_guard<std::mutex> hold(lock);
        ended.swap(done);
    }
    // Their threads have handed over their result and are ending.
    for (const Look &look : ended)
        for (auto at = threads.begin(); at != threads.end(); ++at)
            if (at->first == look.id) {
                at->second.join();
                threads.erase(at);
                break;
            }
    return ended;
}
