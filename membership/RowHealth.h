#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One state per row of the memberships view, as a person reads it at a
// glance: what the kernel holds for the group, and what the wire brought.
enum class RowHealth {
    Receiving,     // joined, a packet in the last 10 s
    Loss,          // joined and receiving, but the stream loses packets
    Silent,        // joined, had traffic, none for 10 s
    NeverReceived, // joined, no packet since the join
    Joined,        // joined; the traffic is not observed
    Missing,       // granted, but the kernel no longer holds it
    Refused,
    NotRequested,
};
inline constexpr size_t RowHealthCount = 8;

// A group counts as silent after this long without a packet: its row, the
// status bar and the log's silence warning alike.
constexpr int64_t SilentAfterNs = 10'000'000'000;

// The row's state with its traffic: `lastPacketNs` is empty while the
// traffic is not observed, 0 when no packet came.
RowHealth HealthOf(RowHealth base, std::optional<int64_t> lastPacketNs, int64_t nowNs,
                   std::optional<double> lossPercent = {});

// "receiving", "silent", "no traffic", "missing", ...
const char *HealthWord(RowHealth health);
// The states a person should look at: all but receiving and joined.
bool NeedsAttention(RowHealth health);

struct HealthCounts {
    std::array<size_t, RowHealthCount> of{};
    size_t &operator[](RowHealth health) { return of[static_cast<size_t>(health)]; }
    size_t operator[](RowHealth health) const { return of[static_cast<size_t>(health)]; }
    size_t Attention() const;
};

// The counts, and the groups silent and missing now (source@group for a
// source-specific entry), for the status bar and the notices.
struct HealthSummary {
    HealthCounts counts;
    std::vector<std::string> silent, missing;

    void Add(RowHealth health, const std::string &group, const std::string &source);
};

// "3 silent · 1 missing · 2 refused" in the order of the states; empty when
// nothing needs attention.
std::string AttentionText(const HealthCounts &counts);
