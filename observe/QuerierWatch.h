#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QueryParser.h"

// Something the log should say about the queriers of an interface.
struct QuerierEvent {
    enum class Kind {
        Missing, // no general query for longer than the membership interval
        Back,    // a general query after a Missing
    };
    Kind kind = Kind::Missing;
    std::string interface;
    int family = 0;
    int64_t silenceNs = 0; // for Missing: since the last query, or since watching began
    QueryInfo query;       // for Back: the query that ended the silence
};

// The log line for an event.
std::string QuerierEventText(const QuerierEvent &event);
// "4 min 20 s", "45 s", "2 min"
std::string DurationText(int64_t seconds);

// What a querier watch assumes until a query gives its own values.
struct QuerierDefaults {
    uint32_t intervalSeconds = 125;
    uint32_t maxResponseMs = 10000;
    uint32_t robustness = 2;
};

// Per interface and family: the last general query, its querier, version
// and interval, and whether the querier has gone missing. A switch that
// snoops memberships forgets a group after the group membership interval
// without a report, and hosts report only when asked: no general query for
// that long means the switch may stop forwarding. Pure: the caller gives the
// time, so tests run without waiting.
class CQuerierWatch {
public:
    using Defaults = QuerierDefaults;

    struct Interface {
        std::string name;
        int family = 0;
        int64_t watchedSinceNs = 0;
        bool seen = false;       // a general query has been seen
        int64_t lastQueryNs = 0; // wall clock of the last general query
        // That query; a version that announces no interval (IGMPv1/v2,
        // MLDv1) gets the spacing of its last two general queries instead.
        QueryInfo last;
        bool missing = false;    // Missing was reported and nothing came since
    };

    explicit CQuerierWatch(QuerierDefaults assumed = QuerierDefaults()) : defaults(assumed) {}

    // Sets the interfaces to watch for one family; an interface that stays
    // keeps its state, a new one starts its silence now.
    void Watch(int family, const std::vector<std::string> &interfaces, int64_t nowNs);
    // Records a query received on `interface`; a Back event when it ends a
    // reported silence.
    std::vector<QuerierEvent> OnQuery(const std::string &interface, const QueryInfo &query, int64_t nowNs);
    // Missing events for the interfaces whose silence has just passed their limit.
    std::vector<QuerierEvent> Check(int64_t nowNs);
    // When Check would next have an event to give, without a query before;
    // 0 when none can come.
    int64_t NextCheckNs() const;

    // The silence after which an interface's querier counts as missing:
    // robustness times the query interval plus the response time, with the
    // last query's values where it gave them.
    int64_t LimitNs(const Interface &entry) const;

    const std::vector<Interface> &Interfaces() const { return interfaces; }

private:
    Defaults defaults;
    std::vector<Interface> interfaces;
};
