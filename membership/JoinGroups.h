#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <netinet/in.h>

class CSocketApi;
class CUdpClient;

// One line of the group list and the membership request made for it.
struct JoinEntry {
    size_t line = 0; // 1-based line of the list
    std::string text;
    ip_mreq request{};
};

// Turns the stored lines into the entries to join.
using EntryParser =
    std::function<std::vector<JoinEntry>(const std::vector<std::string> &groups, const std::string &bindAddress)>;

// Every line is an entry, converted exactly as it stands: `inet_addr` of
// the line for the group, `inet_addr` of the bind address for the interface.
std::vector<JoinEntry> PlainEntries(const std::vector<std::string> &groups, const std::string &bindAddress);

struct RefusedEntry {
    size_t line = 0;
    std::string text;
    std::string reason;
};

// What one join did.
struct JoinReport {
    enum class Outcome { Joined, Refused, NotRequested };

    std::string bindAddress;
    bool bindRefused = false;
    // The system's text for a refused bind.
    std::string bindError;
    int bindErrorCode = 0;
    size_t joined = 0;
    // One per entry, in list order.
    std::vector<Outcome> outcomes;
    std::vector<RefusedEntry> refused;
};

// Makes a new client, binds it to `bindAddress` when that is not empty and
// asks for every entry on it; only then does the old client in `udpClient`
// close, so groups listed in both stay members throughout. A refused entry
// is recorded and the join goes on. A refused bind ends the join with the
// new, empty client in place. The socket layer's other errors leave as
// exceptions, also with the new client in place.
JoinReport JoinGroups(std::unique_ptr<CUdpClient> &udpClient, const std::vector<JoinEntry> &entries,
                      const std::string &bindAddress, CSocketApi &api);

// The refused entries as one text: up to ten, then "and N more". `separator`
// goes between them ("\n" for a box, "; " for the log).
std::string RefusalText(const JoinReport &report, const std::string &separator);

// Raised by the window after a join it or the user started refused entries,
// so that they reach the default error report.
class EEntriesRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
