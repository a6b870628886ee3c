/*
 * Turns the line-per-check text of a diagnosis into one short plain-language conclusion. The text
 * is first parsed into checks in their original order, then searched by mark: a failure decides
 * the answer, then a non-zero verdict, then a warning, then a skip. Only the first match of a mark
 * is reported, so the order of the input lines decides which problem the reader sees. Nothing is
 * kept between calls.
 */
#include "DiagnosisConclusion.h"

#include <sstream>
#include <vector>

namespace {

struct Check {
    std::string mark;   // "ok", "warn", "FAIL", "skip"
    std::string name;   // "Traffic"
    std::string detail; // what follows the name
};

// Expects "[mark] name: detail" and silently drops lines of another shape. "[warn] Querier: no
// query" has its bracket at 5 and its colon at 14, giving "warn", "Querier" and "no query".
std::vector<Check> Checks(const std::string &lines)
{
    std::vector<Check> checks;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[0] != '[')
            continue;
        const size_t close = line.find(']');
        // Searching from the bracket takes the first colon after the mark, so later colons stay in
        // the detail. If no bracket was found, this search fails too, and the test below covers
        // both.
        const size_t colon = line.find(':', close);
        if (close == std::string::npos || colon == std::string::npos)
            continue;
        size_t nameAt = close + 1;
        while (nameAt < colon && line[nameAt] == ' ')
            ++nameAt;
        size_t detailAt = colon + 1;
        while (detailAt < line.size() && line[detailAt] == ' ')
            ++detailAt;
        // The mark is copied as it stands, spaces included, and Find compares it exactly.
        checks.push_back({line.substr(1, close - 1), line.substr(nameAt, colon - nameAt), line.substr(detailAt)});
    }
    return checks;
}

// An empty name matches any check. The result points into `checks`, so it is valid only while that
// vector lives unchanged.
const Check *Find(const std::vector<Check> &checks, const std::string &mark, const std::string &name = {})
{
    for (const Check &check : checks)
        if (check.mark == mark && (name.empty() || check.name == name))
            return &check;
    return nullptr;
}

// "no IGMP query seen on vm-join in 1 s" -> "vm-join"
std::string InterfaceOf(const std::string &detail)
{
    const size_t on = detail.find(" on ");
    if (on == std::string::npos)
        return {};
    const size_t end = detail.find(' ', on + 4);
    return detail.substr(on + 4, end == std::string::npos ? std::string::npos : end - on - 4);
}

} // namespace

std::string DiagnosisConclusion(const std::string &group, int verdict, const std::string &lines)
{
    const std::string name = group.empty() ? "the first group" : group;
    const std::vector<Check> checks = Checks(lines);
    // A failed check outranks the verdict, even when that is 0.
    if (const Check *failed = Find(checks, "FAIL")) {
        if (failed->name == "Traffic") {
            std::string text = "No traffic reaches this host for " + name + ": the network sends nothing here.";
            if (const Check *querier = Find(checks, "warn", "Querier")) {
                const std::string interface = InterfaceOf(querier->detail);
                text += " Most likely no querier on " + (interface.empty() ? std::string("the network") : interface)
                    + ", so the switch stopped forwarding.";
            } else {
                text += " Most likely the sender is quiet, or a switch or router on the way does not forward the group.";
            }
            return text;
        }
        if (failed->name == "Delivery")
            return "Traffic for " + name + " reaches this host, but no socket gets it: " + failed->detail + ".";
        if (failed->name == "Membership")
            return "The kernel does not hold " + name + ", so the network is not asked for it: " + failed->detail + ".";
        return name + " cannot be received here: " + failed->detail + ".";
    }
    // Without a failed check, a skipped Traffic check explains the missing proof better than
    // saying none was seen.
    if (verdict != 0) {
        if (const Check *skipped = Find(checks, "skip", "Traffic"))
            return "The traffic for " + name + " could not be watched: " + skipped->detail + ".";
        return "No traffic for " + name + " was seen on the wire.";
    }
    if (const Check *warned = Find(checks, "warn"))
        return "Traffic for " + name + " is delivered to a socket, but one check warned: " + warned->name + ": " + warned->detail + ".";
    if (const Check *skipped = Find(checks, "skip"))
        return "Traffic for " + name + " is delivered to a socket; one check was skipped: " + skipped->name + ": " + skipped->detail + ".";
    return "Traffic for " + name + " is delivered to a socket: every check passed.";
}
