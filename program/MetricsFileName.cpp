/*
 * Appends a fixed file name when given a folder; any other path keeps its shape and only has its
 * "%i" replaced.
 */
#include "MetricsFileName.h"

#include <sys/stat.h>

std::string MetricsFileName(const std::string &given, const std::string &instance)
{
    if (given.empty())
        return given;
    struct stat status{};
    if (given.back() == '/' || (::stat(given.c_str(), &status) == 0 && S_ISDIR(status.st_mode)))
        return given + (given.back() == '/' ? "" : "/") + (instance.empty() ? "velmora" : "velmora-" + instance)
            + ".prom";
    std::string name = given;
    const std::string replacement = instance.empty() ? "velmora" : instance;
    // The search resumes behind the inserted text, so an instance that itself contains "%i" cannot
    // make it loop forever.
    for (size_t at = name.find("%i"); at != std::string::npos; at = name.find("%i", at + replacement.size()))
        name.replace(at, 2, replacement);
    return name;
}
