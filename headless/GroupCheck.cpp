#include "GroupCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Settings.h"
#include "StrictSettingsLoad.h"

namespace {

// One entry as the join will see it: empty when it can be joined.
std::string RefusalOf(const std::string &entry)
{
    in_addr group{};
    if (::inet_pton(AF_INET, entry.c_str(), &group) != 1)
        return "not an IPv4 group address";
    if (!IN_MULTICAST(ntohl(group.s_addr)))
        return "not a multicast address (224.0.0.0 to 239.255.255.255)";
    return {};
}

} // namespace

int CheckSettingsFile(const std::string &fileName, FILE *out)
{
    Settings settings;
    if (const std::string error = LoadSettingsStrictly(fileName, settings); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    bool valid = true;
    const std::string &bind = settings.multicast.bindAddress;
    in_addr address{};
    if (::inet_pton(AF_INET, bind.c_str(), &address) == 1) {
        std::fprintf(out, "bind address %s\n", bind.c_str());
    } else {
        std::fprintf(out, "bind address \"%s\": refused: not an IPv4 address, so nothing can be joined\n",
                     bind.c_str());
        valid = false;
    }

    const auto &groups = settings.multicast.groups;
    size_t refused = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string reason = RefusalOf(groups[i]);
        if (reason.empty()) {
            std::fprintf(out, "line %zu: IPv4 group %s\n", i + 1, groups[i].c_str());
        } else {
            std::fprintf(out, "line %zu: \"%s\": refused: %s\n", i + 1, groups[i].c_str(), reason.c_str());
            ++refused;
        }
    }
    if (refused > 0)
        valid = false;
    std::fprintf(out, "%s: %zu entries, %zu refused\n", valid ? "valid" : "invalid", groups.size(), refused);
    return valid ? 0 : 1;
}
