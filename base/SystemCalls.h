#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

// The retry that every system-call wrapper needs: a signal that arrives
// while a call waits makes it fail with EINTR, which is no reason to give up.
// Not for close(), which must never be retried on Linux (the descriptor is
// gone whatever it returns), nor for a wait whose deadline must be worked
// out again before the next try.

// Calls `call` (returning -1 with errno set, as system calls do) again
// while it fails with EINTR, and returns what it returned last.
template <class Call>
auto RetryInterrupted(Call &&call)
{
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// The same for calls that return their error number (0 for success).
template <class Call>
int RetryInterruptedError(Call &&call)
{
    for (;;) {
        const int error = call();
        if (error != EINTR)
            return error;
    }
}

// The write(2) a writer calls; a seam so that a test can interrupt it and
// cut it short.
using WriteCall = std::function<ssize_t(int fd, const void *data, size_t size)>;
// The same for pwrite(2).
using PositionedWriteCall = std::function<ssize_t(int fd, const void *data, size_t size, off_t offset)>;

struct WriteOutcome {
    size_t done = 0; // bytes written, in order from the start
    int error = 0;   // why it stopped short; ENOSPC for a write that took nothing
};

// Writes `data` whole unless the system refuses, through short and
// interrupted writes. An empty call is write(2) itself.
inline WriteOutcome WriteAll(int fd, std::string_view data, const WriteCall &write = {})
{
    WriteOutcome outcome;
    while (outcome.done < data.size()) {
        const char *from = data.data() + outcome.done;
        const size_t left = data.size() - outcome.done;
        const ssize_t n = RetryInterrupted([&] { return write ? write(fd, from, left) : ::write(fd, from, left); });
        if (n <= 0) {
            outcome.error = n < 0 ? errno : ENOSPC;
            return outcome;
        }
        outcome.done += static_cast<size_t>(n);
    }
    return outcome;
}

// As WriteAll, at `offset` onwards with pwrite(2).
inline WriteOutcome WriteAllAt(int fd, std::string_view data, off_t offset, const PositionedWriteCall &pwrite = {})
{
    return WriteAll(fd, data, [&](int to, const void *from, size_t size) {
        const char *start = static_cast<const char *>(from);
        const off_t at = offset + static_cast<off_t>(start - data.data());
        return pwrite ? pwrite(to, from, size, at) : ::pwrite(to, from, size, at);
    });
}
