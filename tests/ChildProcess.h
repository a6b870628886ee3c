#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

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
    }

    ~ChildProcess()
    {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The exit status (128 + the signal for a killed one) once the program
    // ends by itself, or -1 when it still runs after `limit`.
    int Wait(std::chrono::milliseconds limit)
    {
        int result = -1;
        WaitFor([&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid)
                return false;
            exited = true;
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }, limit);
        return result;
    }

    int Stop(int signal, std::chrono::milliseconds limit)
    {
        ::kill(pid, signal);
        return Wait(limit);
    }

    pid_t pid = -1;

private:
    bool exited = false;
};
