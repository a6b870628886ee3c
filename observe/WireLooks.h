#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileDescriptor.h"
#include "GroupLine.h"
#include "Observation.h"

namespace observe {
struct ObserveRequest;
}

// The helper's looks at the wire for the diagnosis: each watches one line
// on one interface for a few seconds on a thread of its own, so that the
// helper's counting goes on meanwhile. Descriptor() is readable when one
// has ended. A look costs a thread and a packet ring, so few run at once and
// a few more wait; any beyond, one with the id of a look not yet answered,
// and one whose thread cannot be made are answered at once with an error.
class CWireLooks {
public:
    // The longest look a request may ask for.
    static constexpr int MaxSeconds = 30;
    static constexpr size_t MaxRunning = 2;
    static constexpr size_t MaxWaiting = 8;

    struct Look {
        uint64_t id = 0;
        int family = 0;
        std::string interface;
        Observation observation;
        bool ran = false; // on a thread of its own, which is joined when it is handed over
    };

    CWireLooks();
    // Waits for the looks still running (each ends within its seconds).
    ~CWireLooks();
    CWireLooks(const CWireLooks &) = delete;
    CWireLooks &operator=(const CWireLooks &) = delete;

    // Starts the look an observe request asks for, or queues it. Ends at
    // once with EINVAL for a request that names no multicast group or no
    // number, EEXIST for an id already asked, EBUSY when too many wait, and
    // the system's error (EAGAIN) when no thread can be made.
    void Start(const observe::ObserveRequest &request);
    int Descriptor() const { return readEnd.get(); }
    // The looks that have ended since the last call.
    std::vector<Look> Finished();

private:
    struct Request {
        Look look;
        GroupLine line;
        int seconds = 0;
    };
    explicit CWireLooks(const std::pair<int, int> &pipe);
    void Launch(Request request);
    void Done(Look look);

    FileDescriptor readEnd, writeEnd;
    std::mutex lock;
    std::vector<Look> done;
    // Per look still running or not yet joined, by its id.
    std::vector<std::pair<uint64_t, std::thread>> threads;
    std::deque<Request> waiting;
};
