#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets an environment variable, or removes it when `value` is nullopt, for
// the guard's lifetime, and puts back what was there before, also when an
// assertion ends the test early.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string> &value) : name(std::move(name))
    {
        if (const char *old = std::getenv(this->name.c_str()))
            saved = old;
        if (value)
            ::setenv(this->name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(this->name.c_str());
    }
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name;
    std::optional<std::string> saved;
};
