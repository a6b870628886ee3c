#include "GroupCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "GroupLine.h"
#include "Settings.h"
#include "StrictSettingsLoad.h"

namespace {

const char *FamilyName(sa_family_t family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// The address as written on a plain line, before any label; such a line
// starts with its address, since inet_aton takes nothing else.
std::string WrittenAddress(const GroupLine &line)
{
    return line.text.substr(0, line.text.find_first_of(" \t\r\n\v\f"));
}

// The entry as the join will ask for it; `written` is the address as
// written on a plain line.
std::string Description(const GroupLine &line, const std::string &written)
{
    std::string text = FamilyName(line.family);
    if (line.hasSource)
        text += " source " + line.source.ToString();
    if (line.IsRange())
        text += " groups " + line.group.ToString() + " to " + line.GroupAt(line.count - 1).ToString() + " ("
            + std::to_string(line.count) + " groups)";
    else
        text += " group " + line.group.ToString();
    // The system's reading of old short forms ("239.1.1" is 239.1.0.1) is
    // what the join uses; show it beside what was written.
    if (line.kind == GroupLineKind::Plain && written != line.group.ToString())
        text += " (written \"" + written + "\")";
    if (!line.label.empty())
        text += ", label \"" + line.label + "\"";
    return text;
}

// Why the entry will be refused, or empty: the join says the same.
std::string Refusal(const GroupLine &line)
{
    return line.kind == GroupLineKind::Refused ? line.reason : PlainLineRefusal(line);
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
    struct {
        bool ipv4 = false, all = false;
    } refusedByBind;
    if (bind.empty()) {
        std::fprintf(out, "bind address empty: refused: it names no interface, so the system refuses "
                          "every IPv4 group\n");
        valid = false;
        refusedByBind.ipv4 = true;
    } else if (::inet_pton(AF_INET, bind.c_str(), &address) != 1) {
        std::fprintf(out, "bind address \"%s\": refused: not an IPv4 address, so nothing can be joined\n",
                     bind.c_str());
        valid = false;
        refusedByBind.all = true;
    } else {
        std::fprintf(out, "bind address %s\n", bind.c_str());
    }

    size_t entries = 0, groups = 0, refused = 0;
    for (const GroupLine &line : ParseGroupList(settings.multicast.groups)) {
        if (line.kind == GroupLineKind::Skipped)
            continue;
        ++entries;
        const std::string written = line.kind == GroupLineKind::Plain ? WrittenAddress(line) : std::string();
        if (const std::string reason = Refusal(line); !reason.empty()) {
            std::fprintf(out, "line %zu: refused: %s\n", line.lineNumber, reason.c_str());
            ++refused;
            continue;
        }
        std::fprintf(out, "line %zu: %s\n", line.lineNumber, Description(line, written).c_str());
        // The bind address line above already said which of these the
        // system refuses; the count of groups to join leaves them out.
        if (refusedByBind.all || (refusedByBind.ipv4 && line.family == AF_INET))
            continue;
        groups += line.count;
    }
    if (refused > 0)
        valid = false;
    std::fprintf(out, "%s: %zu %s, %zu %s to join, %zu refused\n", valid ? "valid" : "invalid", entries,
                 entries == 1 ? "entry" : "entries", groups, groups == 1 ? "group" : "groups", refused);
    return valid ? 0 : 1;
}
