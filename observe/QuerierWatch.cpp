/*
 * Tracks for each interface and family how long general queries have been silent, and reports when
 * that silence grows too long and when it ends. Watch sets the list, OnQuery restarts an entry's
 * silence, and Check compares it with LimitNs; the entry's missing flag passes between the last
 * two, so one silence gives one Missing and at most one Back. The caller must pass times from the
 * same clock throughout.
 */
#include "QuerierWatch.h"

#include <algorithm>

#include <netinet/in.h>

namespace {

constexpr int64_t NsPerSecond = 1000000000;

const char *ProtocolName(int family) { return family == AF_INET6 ? "MLD" : "IGMP"; }

} // namespace

// Minutes are the largest unit: 3600 gives "60 min".
std::string DurationText(int64_t seconds)
{
    const int64_t minutes = seconds / 60;
    const int64_t rest = seconds % 60;
    if (minutes == 0)
        return std::to_string(rest) + " s";
    std::string text = std::to_string(minutes) + " min";
    if (rest != 0)
        text += " " + std::to_string(rest) + " s";
    return text;
}

std::string QuerierEventText(const QuerierEvent &event)
{
    const std::string protocol = ProtocolName(event.family);
    if (event.kind == QuerierEvent::Kind::Missing)
        return "No " + protocol + " querier seen on " + event.interface + " for "
             + DurationText(event.silenceNs / NsPerSecond) + ": switches with " + protocol
             + " snooping may stop forwarding these groups";
    return protocol + " querier " + event.query.querier.ToString() + " ("
         + QueryVersionName(event.query.family, event.query.version) + ") seen again on " + event.interface;
}

// Builds a new list: entries of the other family move over untouched, then the named ones follow
// in the order given. An interface no longer named loses its state.
void CQuerierWatch::Watch(int family, const std::vector<std::string> &names, int64_t nowNs)
{
    std::vector<Interface> next;
    for (Interface &entry : interfaces)
        if (entry.family != family)
            next.push_back(std::move(entry));
    for (const std::string &name : names) {
        const auto old = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface &entry) {
            return entry.family == family && entry.name == name && !entry.name.empty();
        });
        if (old != interfaces.end()) {
            next.push_back(std::move(*old));
            // Marks the moved entry as taken. The search above passes over empty names, so a
            // repeated name cannot pick up the emptied entry and falls to the duplicate test
            // below.
            old->name.clear();
            continue;
        }
        if (std::any_of(next.begin(), next.end(),
                        [&](const Interface &entry) { return entry.family == family && entry.name == name; }))
            continue;
        Interface entry;
        entry.name = name;
        entry.family = family;
        entry.watchedSinceNs = nowNs;
        next.push_back(std::move(entry));
    }
    interfaces = std::move(next);
}

std::vector<QuerierEvent> CQuerierWatch::OnQuery(const std::string &name, const QueryInfo &query, int64_t nowNs)
{
    std::vector<QuerierEvent> events;
    // A group-specific query says nothing about the general ones that keep the switch's table.
    if (!query.general)
        return events;
    for (Interface &entry : interfaces) {
        if (entry.name != name || entry.family != query.family)
            continue;
        // Older queriers announce no interval: how often they really ask is
        // the spacing of their queries, which a snooping switch's ageing follows.
        const uint32_t measured = query.intervalSeconds == 0 && entry.seen && nowNs > entry.lastQueryNs
                                    ? static_cast<uint32_t>(std::max<int64_t>(1, (nowNs - entry.lastQueryNs + NsPerSecond / 2) / NsPerSecond))
                                    : 0;
        // Taken before the entry is overwritten: when a query gives no interval and no spacing can
        // be measured, as when the clock has not advanced, the earlier value stays. Measured
        // spacings are rounded to whole seconds, at least 1, so 124.6 s counts as 125.
        const uint32_t before = entry.last.intervalSeconds;
        entry.seen = true;
        entry.lastQueryNs = nowNs;
        entry.last = query;
        if (query.intervalSeconds == 0)
            entry.last.intervalSeconds = measured ? measured : before;
        if (entry.missing) {
            entry.missing = false;
            QuerierEvent event;
            event.kind = QuerierEvent::Kind::Back;
            event.interface = name;
            event.family = query.family;
            // The query as received; a measured interval goes only into the entry.
            event.query = query;
            events.push_back(event);
        }
    }
    return events;
}

int64_t CQuerierWatch::LimitNs(const Interface &entry) const
{
    uint32_t interval = defaults.intervalSeconds;
    uint32_t robustness = defaults.robustness;
    uint32_t responseMs = defaults.maxResponseMs;
    if (entry.seen) {
        // Zero means not given, so the default stays. The response time has no such test and is
        // taken as it is once a query was seen.
        if (entry.last.intervalSeconds != 0)
            interval = entry.last.intervalSeconds;
        if (entry.last.robustness != 0)
            robustness = entry.last.robustness;
        responseMs = entry.last.maxResponseMs;
    }
    // Widening the first factor keeps the whole product in 64 bits. The defaults give 2 * 125 s +
    // 10 s = 260 s.
    return int64_t{robustness} * interval * NsPerSecond + int64_t{responseMs} * 1000000;
}

std::vector<QuerierEvent> CQuerierWatch::Check(int64_t nowNs)
{
    std::vector<QuerierEvent> events;
    for (Interface &entry : interfaces) {
        if (entry.missing)
            continue;
        // Before the first query, silence counts from when watching began, so an interface that
        // never had a querier is reported too.
        const int64_t since = entry.seen ? entry.lastQueryNs : entry.watchedSinceNs;
        if (nowNs - since <= LimitNs(entry))
            continue;
        // Keeps later checks quiet until OnQuery clears it.
        entry.missing = true;
        QuerierEvent event;
        event.kind = QuerierEvent::Kind::Missing;
        event.interface = entry.name;
        event.family = entry.family;
        event.silenceNs = nowNs - since;
        events.push_back(event);
    }
    return events;
}

int64_t CQuerierWatch::NextCheckNs() const
{
    int64_t next = 0;
    for (const Interface &entry : interfaces) {
        if (entry.missing)
            continue;
        // Check wants the silence to exceed the limit, so the first moment that qualifies is one
        // nanosecond after it. The result may already lie in the past, which means a check is due
        // now.
        const int64_t due = (entry.seen ? entry.lastQueryNs : entry.watchedSinceNs) + LimitNs(entry) + 1;
        if (next == 0 || due < next)
            next = due;
    }
    return next;
}
