#include "ServiceUserAccess.h"

#include <cerrno>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "SystemCalls.h"

std::optional<bool> UserCanRead(const std::string &path, const std::string &user)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    // The user's groups are read before the fork: the child makes system
    // calls only, so that a lock another thread held at the fork cannot
    // stop it.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
            return std::nullopt;
    }
    groups.resize(static_cast<size_t>(count));
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(entry.pw_gid) != 0
            || ::setuid(entry.pw_uid) != 0)
            ::_exit(2);
        // O_NONBLOCK: a FIFO does not wait for a writer here.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    if (RetryInterrupted([&] { return ::waitpid(child, &status, 0); }) < 0)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}
