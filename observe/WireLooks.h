#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Diagnosis.h"
#include "FileDescriptor.h"

// The helper's looks at the wire for the diagnosis: each watches one line
// on one interface for a few seconds on a thread of its own, so that the
// helper's counting goes on meanwhile. Descriptor() is readable when one
// has ended.
class CWireLooks {
public:
    // The longest look a request may ask for.
    static constexpr int MaxSeconds = 30;

    struct Look {
        uint64_t id = 0;
        int family = 0;
        std::string interface;
        Observation observation;
    };

    CWireLooks();
    // Waits for the looks still running (each ends within its seconds).
    ~CWireLooks();
    CWireLooks(const CWireLooks &) = delete;
    CWireLooks &operator=(const CWireLooks &) = delete;

    // Starts the look an observe request asks for; a request that names no
    // group or no number ends at once with EINVAL.
    void Start(const std::string &id, const std::string &line, const std::string &interface,
               const std::string &seconds);
    int Descriptor() const { return readEnd.get(); }
    // The looks that have ended since the last call.
    std::vector<Look> Finished();

private:
    explicit CWireLooks(const std::pair<int, int> &pipe);
    void Done(Look look);

    FileDescriptor readEnd, writeEnd;
    std::mutex lock;
    std::vector<Look> done;
    // Per look still running or not yet joined, by its id.
    std::vector<std::pair<uint64_t, std::thread>> threads;
};
