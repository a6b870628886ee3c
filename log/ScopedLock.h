#pragma once

// Enters a lock for the lifetime of one stack object.
template <class T>
class ScopedLock {
public:
    explicit ScopedLock(T *lock) : lock(lock) { lock->Enter(); }
    ~ScopedLock() { lock->Leave(); }

    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    T *const lock;
};
