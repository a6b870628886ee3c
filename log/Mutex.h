#pragma once

#include <mutex>

// A lock that the thread holding it may enter again; entered and left only
// through ScopedLock. Inline, since every logging call takes it.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void Enter() { section.lock(); }
    void Leave() { section.unlock(); }

private:
    std::recursive_mutex section;
};
