#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Schedule.h"
#include "WaitFor.h"

extern char **environ;

// How a test starts a program of the project.
struct SpawnOptions {
    // NAME=value entries put into the environment, replacing ours of that name.
    std::vector<std::string> setEnv;
    // Names taken out of our environment.
    std::vector<std::string> unsetEnv;
    // Files for standard output and error; empty: the test's own.
    std::string out;
    std::string err;
    // Starts with descriptors 0 to 2 closed.
    bool closeStandard = false;
};

// A program started with posix_spawn, killed when the object goes if it is
// still running. `pid` is -1 when it could not be started.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args, const SpawnOptions &options = {})
    {
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        std::vector<std::string> env = options.setEnv;
        std::vector<std::string> removed = options.unsetEnv;
        for (const std::string &entry : options.setEnv)
            removed.push_back(entry.substr(0, entry.find('=')));
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (std::find(removed.begin(), removed.end(), name) == removed.end())
                env.push_back(entry);
        }
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.closeStandard)
            for (int fd = 0; fd <= 2; ++fd)
                posix_spawn_file_actions_addclose(&actions, fd);
        if (!options.out.empty())
            posix_spawn_file_actions_addopen(&actions, 1, options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!options.err.empty())
            posix_spawn_file_actions_addopen(&actions, 2, options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Readable once the process ends, so that Wait sleeps until then.
        // Through syscall: this C library's header declares the call
        // without C linkage.
        if (pid > 0)
            pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }

    ~ChildProcess()
    {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (pidfd >= 0)
            ::close(pidfd);
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The exit status (128 + the signal for a killed one) once the program
    // ends by itself, or -1 when it still runs after `limit` (at once when
    // it could not be started). Asked again after the end, the same status.
    int Wait(std::chrono::milliseconds limit)
    {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + limit;
        // Without a process descriptor (a kernel before 5.3), a poll.
        Schedule tick(std::chrono::milliseconds(5));
        while (pid > 0 && !exited) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                exited = true;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() < 0)
                break;
            if (pidfd >= 0) {
                pollfd ended{pidfd, POLLIN, 0};
                ::poll(&ended, 1, static_cast<int>(left.count()));
            } else {
                tick.Next();
            }
        }
        return status;
    }

    // Polls `done` on a 5 ms clock until it holds; whether it held. Only the
    // time in which the process waits by itself counts against `limit`: time
    // in which a thread of it runs, waits for a processor or waits in the
    // kernel for a disk or a lock depends on the machine and counts only
    // against `cap`. A program that hangs in its own wait fails after
    // `limit`, one that a busy machine holds up after `cap`.
    template <class Predicate>
    bool WaitWhileBusy(Predicate done, std::chrono::milliseconds limit, std::chrono::milliseconds cap) const
    {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto last = start;
        Clock::duration own{};
        Schedule tick(std::chrono::milliseconds(5));
        while (!done()) {
            const auto now = Clock::now();
            if (!HeldByTheMachine())
                own += now - last;
            last = now;
            if (own > limit || now - start > cap)
                return false;
            tick.Next();
        }
        return true;
    }

    // Whether a thread of the process runs or waits for a processor (R), or
    // waits in the kernel without interruption (D).
    bool HeldByTheMachine() const
    {
        std::error_code ignored;
        for (const auto &task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
            // Read with read(2): a thread that ends meanwhile makes the read
            // fail with ESRCH, which a stream would throw for.
            const int fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char buffer[1024];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (got <= 0)
                continue;
            const std::string_view text(buffer, static_cast<size_t>(got));
            // The state follows the command name, which may hold any character.
            const size_t end = text.rfind(") ");
            if (end != std::string::npos && end + 2 < text.size() && (text[end + 2] == 'R' || text[end + 2] == 'D'))
                return true;
        }
        return false;
    }

    // Sends `signal` and waits as Wait does. Never signals without a child
    // of ours: kill(-1, ...) would reach every process we may signal.
    int Stop(int signal, std::chrono::milliseconds limit)
    {
        if (pid > 0 && !exited)
            ::kill(pid, signal);
        return Wait(limit);
    }

    // What the process is doing, for the message of a wait that ran out:
    // its state, the kernel function it sleeps in and the top of its kernel
    // stack (readable by root only), so that a slow disk or a kernel lock
    // shows as such rather than as a hang of the program.
    std::string Describe() const
    {
        if (pid <= 0)
            return "not started";
        if (exited)
            return "ended with status " + std::to_string(status);
        const std::string proc = "/proc/" + std::to_string(pid);
        std::string state = "unknown", line;
        for (std::ifstream file(proc + "/status"); std::getline(file, line);)
            if (line.rfind("State:", 0) == 0)
                state = line.substr(line.find_first_not_of(" \t", 6));
        std::string text = "process " + std::to_string(pid) + " " + state;
        std::string wchan;
        std::ifstream(proc + "/wchan") >> wchan;
        if (!wchan.empty() && wchan != "0")
            text += ", waiting in " + wchan;
        std::ifstream stack(proc + "/stack");
        std::ostringstream top;
        for (int n = 0; n < 6 && std::getline(stack, line); ++n)
            top << (n ? " < " : "") << line.substr(line.find(']') == std::string::npos ? 0 : line.find(']') + 2);
        if (!top.str().empty())
            text += "; kernel stack: " + top.str();
        return text;
    }

    pid_t pid = -1;

private:
    int pidfd = -1;
    bool exited = false;
    int status = -1;
};
