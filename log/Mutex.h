#pragma once

#include <mutex>

// A lock that the thread holding it may enter again; entered and left only
// through ScopedLock.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void Enter();
    void Leave();

private:
    std::recursive_mutex section;
};
