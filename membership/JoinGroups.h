#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "GroupLine.h"

class CSocketApi;
class CUdpClient;

// One group of the list and the membership request made for it. A range
// line gives one entry per group, in order; a refused line gives one entry
// that is never requested.
struct JoinEntry {
    size_t line = 0; // 1-based line of the list
    std::string text;
    // For IPv4: the group and the interface (the bind address) as requested.
    ip_mreq request{};

    GroupLineKind kind = GroupLineKind::Plain; // Plain, Group or Refused
    sa_family_t family = AF_INET;
    bool hasSource = false;
    GroupAddress source;
    GroupAddress group;
    bool inRange = false; // one group of a range line
    std::string label;
    // Why a Refused line was refused.
    std::string reason;
};

// The lines as the group-line parser reads them: a plain line joined as it
// always was (inet_addr of the unchanged line for the group, of the bind
// address for the interface), skipped lines left out, ranges expanded, the other forms with
// their source and family, refused lines with their reason.
std::vector<JoinEntry> GroupEntries(const std::vector<std::string> &groups, const std::string &bindAddress);

struct RefusedEntry {
    size_t line = 0;
    std::string text;
    std::string reason;
};

// What one join did.
struct JoinReport {
    enum class Outcome { Joined, Refused, NotRequested };

    bool bindRefused = false;
    // The system's text for a refused bind.
    std::string bindError;
    size_t joined = 0;
    // A stop was asked for; the entries from there on were not requested.
    bool stopped = false;
    // One per entry, in list order.
    std::vector<Outcome> outcomes;
    std::vector<RefusedEntry> refused;
    // Per entry: the socket that holds it, or -1.
    std::vector<int> descriptors;
};

// Makes a new client, binds it to `bindAddress` when that is not empty and
// asks for every entry on it; only then does the old client in `udpClient`
// close, so groups listed in both stay members throughout. A refused entry
// is recorded and the join goes on. A refused bind ends the join with the
// new, empty client in place. The socket layer's other errors leave as
// exceptions, also with the new client in place.
// IPv6 entries are joined on the interface with index `interface6`; 0 lets
// the kernel choose. When `stopRequested` says so, the join ends between two
// requests, keeping what it joined.
JoinReport JoinGroups(std::unique_ptr<CUdpClient> &udpClient, const std::vector<JoinEntry> &entries,
                      const std::string &bindAddress, CSocketApi &api, unsigned interface6 = 0,
                      const std::function<bool()> &stopRequested = {});

// Gives up the membership the socket `fd` of `client` holds for `entry`, on
// the device with index `device` (0: any device it is held on). A record
// for a device that has gone is given up as well, so that a device that
// returns under the same index is not changed by it. Returns 0 or the
// system's error number.
int LeaveGroup(CUdpClient &client, const JoinEntry &entry, int fd, unsigned device);

// `text` with its line breaks made blanks, for one line of the log.
std::string OneLine(std::string text);

// One refused entry as one line of the log.
std::string RefusalLine(const RefusedEntry &entry);

// The refused entries as one text: up to ten, then "and N more". `separator`
// goes between them ("\n" for a box, "; " for the log).
std::string RefusalText(const JoinReport &report, const std::string &separator);

