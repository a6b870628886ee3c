/*
 * Runs timed looks at the wire on threads of their own and hands the results back through a pipe
 * the owner polls. Start launches, queues or refuses a request; Done stores an ended look and
 * writes a byte; Finished empties both, joins the ended threads and launches what waits. Look
 * threads share only `done`, under `lock`, and the pipe, so Start and Finished must be called from
 * one thread. A queued look starts only from Finished.
 */
#include "WireLooks.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>

#include "ObserveProtocol.h"

namespace {

std::pair<int, int> WakePipe()
{
    int ends[2] = {-1, -1};
    // Finished reads until the pipe is empty, and that last read would block without O_NONBLOCK.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return {-1, -1};
    return {ends[0], ends[1]};
}

} // namespace

CWireLooks::CWireLooks() : CWireLooks(WakePipe()) {}

CWireLooks::CWireLooks(const std::pair<int, int> &pipe) : readEnd(pipe.first), writeEnd(pipe.second) {}

CWireLooks::~CWireLooks()
{
    // Look threads use this object until Done returns, and a std::thread may not be destroyed
    // while joinable.
    for (auto &[id, thread] : threads)
        thread.join();
}

void CWireLooks::Start(const observe::ObserveRequest &message)
{
    Request request;
    Look &look = request.look;
    look.interface = message.interface;
    const GroupLine &line = message.group.line;
    look.family = line.family;
    // The group message's checks: multicast groups only, within the bounds.
    const bool multicast = message.group.refusal.empty();
    if (!observe::ToNumber(message.id, look.id) || !observe::ToNumber(message.seconds, request.seconds)
        || request.seconds < 1 || message.interface.empty() || !multicast) {
        look.observation.error = EINVAL;
        Done(std::move(look));
        return;
    }
    // An id stays taken until Finished joins its thread, which it finds by id alone.
    const auto asked = [&](uint64_t id) {
        return std::any_of(threads.begin(), threads.end(), [&](const auto &t) { return t.first == id; })
            || std::any_of(waiting.begin(), waiting.end(), [&](const Request &r) { return r.look.id == id; });
    };
    if (asked(look.id)) {
        look.observation.error = EEXIST;
        Done(std::move(look));
        return;
    }
    request.seconds = std::min(request.seconds, MaxSeconds);
    request.line = line;
    if (threads.size() < MaxRunning)
        Launch(std::move(request));
    else if (waiting.size() < MaxWaiting)
        waiting.push_back(std::move(request));
    else {
        look.observation.error = EBUSY;
        Done(std::move(look));
    }
}

void CWireLooks::Launch(Request request)
{
    const uint64_t id = request.look.id;
    request.look.ran = true;
    try {
        // The lambda copies the request, so the catch block still has it to refuse.
        std::thread thread([this, request]() mutable {
            request.look.observation = LookAtWire(request.line, request.look.interface, request.seconds);
            Done(std::move(request.look));
        });
        threads.emplace_back(id, std::move(thread));
    } catch (const std::system_error &error) {
        // At a limit of threads: this look is refused, the helper goes on.
        request.look.ran = false;
        request.look.observation.error = error.code().value() != 0 ? error.code().value() : EAGAIN;
        Done(std::move(request.look));
    }
}

void CWireLooks::Done(Look look)
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        done.push_back(std::move(look));
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(writeEnd.get(), &byte, 1);
}

std::vector<CWireLooks::Look> CWireLooks::Finished()
{
    // Drained before `done` is taken: a look stored in between leaves its byte for another call,
    // while the other order could swallow the byte of a look not taken.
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
        if (look.ran)
            for (auto at = threads.begin(); at != threads.end(); ++at)
                if (at->first == look.id) {
                    at->second.join();
                    threads.erase(at);
                    break;
                }
    // A Launch that makes no thread leaves its slot free, so the loop tries the next request.
    while (threads.size() < MaxRunning && !waiting.empty()) {
        Request next = std::move(waiting.front());
        waiting.pop_front();
        Launch(std::move(next));
    }
    return ended;
}
