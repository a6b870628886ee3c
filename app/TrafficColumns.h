#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QIdentityProxyModel>

class QHeaderView;
class TSortedRowsModel;

#include "ObserveClient.h"

// Adds the observed traffic to the memberships rows: Packets, Rate, Last
// packet and Sources after the source model's columns, and the streams'
// Loss (%), Jitter (ms) and CC errors (sorted as numbers; a row whose loss
// rose in the last 10 s has its Loss cell in bold). Values are looked up
// by the row's group and source address (a hash), and texts are made only
// for the cells the view asks for, so that 65,536 rows stay quick.
class TTrafficColumns final : public QIdentityProxyModel {
public:
    enum Column { Packets, Rate, LastPacket, Sources, Loss, Jitter, ContinuityErrors, Count };
    // How long a rise of a row's loss keeps it marked.
    static constexpr int64_t RecentLossNs = 10'000'000'000;

    // The interface, group and source of a source row, as its traffic is
    // keyed (an empty interface: the group's traffic over every interface).
    using RowKey = std::function<CObserveClient::TrafficKey(int row)>;

    explicit TTrafficColumns(RowKey rowKey, QObject *parent = nullptr);

    // The helper's state and its last reports, and why it is not running
    // (the client's Detail). The columns are there while the helper runs,
    // lacks the permission to, or has ended by itself (they say "stopped").
    void SetTraffic(CObserveClient::State state,
                    const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic,
                    const std::string &detail = {}, uint64_t generation = 0);
    // The streams' last reports, after SetTraffic; `nowNs` is the wall clock.
    void SetStreams(const std::map<CObserveClient::TrafficKey, observe::StreamReport> &streams, int64_t nowNs);
    // The first of the added columns.
    int FirstColumn() const;
    // A source row's last packet while the traffic is observed (0: none
    // came); empty while it is not.
    std::optional<int64_t> LastPacketOf(int row) const;
    // A row's RTP loss in percent when it rose in the last RecentLossNs at
    // `nowNs`, for the row's health; none otherwise.
    std::optional<double> RecentLossOf(int row, int64_t nowNs) const;
    // The same by the entry of a key (-1: none), for a count made without
    // rows. An entry stays the key's until SlotGeneration() changes; keys
    // without one may get one whenever Slots() grows.
    int32_t SlotOf(const CObserveClient::TrafficKey &key) const;
    std::optional<int64_t> LastPacketOfSlot(int32_t slot) const;
    std::optional<double> RecentLossOfSlot(int32_t slot, int64_t nowNs) const;
    size_t Slots() const { return entries.size(); }
    uint64_t SlotGeneration() const { return slotGeneration; }
    // Whether the traffic is observed: the helper runs and reports.
    bool Observed() const { return state == CObserveClient::State::Running; }
    // The wall clock the age of the last packet is told against.
    std::function<int64_t()> clockNs;
    // "3 s ago", "4 min ago", "2 h 5 min ago", "3 d ago".
    static QString AgeText(int64_t ageNs);

    // The key of a group, source and interface as the hash holds it: the
    // addresses' bytes and the name.
    static std::string Key(const GroupAddress &group, const GroupAddress &source, const std::string &interface);

    void setSourceModel(QAbstractItemModel *model) override;
    // Keeps `proxy` from re-sorting on every report while `header` sorts by
    // one of these columns.
    void FollowSorting(TSortedRowsModel *proxy, QHeaderView *header);

    int columnCount(const QModelIndex &parent = {}) const override;
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex &idx) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Entry {
        uint64_t packets = 0;
        double rate = 0;
        double byteRate = 0;
        int64_t lastPacketNs = 0;
        std::vector<std::string> sources;
        uint32_t moreSources = 0;
        uint64_t round = 0; // the last report that held it
        // The streams: RTP packets expected and lost, the largest jitter
        // (negative: unknown), TS errors; `rtp` and `ts` say which apply.
        bool rtp = false, ts = false;
        uint64_t expected = 0, lost = 0, continuityErrors = 0;
        double jitterSeconds = -1;
        uint64_t lostBefore = 0; // the loss of the last stream report
        int64_t lossRoseNs = 0;  // when the loss last rose; 0: never
    };
    // Where a report of the client's map goes: its own entry and the one
    // over every interface.
    struct Placed {
        const observe::TrafficReport *report = nullptr;
        int32_t own = -1, all = -1;
    };
    Placed Place(const CObserveClient::TrafficKey &key, const observe::TrafficReport &report);
    void Take(Entry &entry, const observe::TrafficReport &report) const;
    int32_t Slot(const std::string &key);
    const Entry *Find(int row) const;
    static std::optional<int64_t> LastPacketIn(const Entry *entry);
    static std::optional<double> RecentLossIn(const Entry *entry, int64_t nowNs);
    void Forget();
    static bool Shown(CObserveClient::State state);

    RowKey rowKey;
    // Where a looked-up key is put together, so that a look-up allocates nothing.
    mutable std::string scratch;
    CObserveClient::State state = CObserveClient::State::Stopped;
    std::string detail;
    // Per group, source and interface, and per group and source over every
    // interface (the key with an empty interface) for rows without one.
    std::vector<Entry> entries;
    QHash<QByteArray, int32_t> slotOfKey;
    // The places of the last report's nodes, in the map's order.
    std::vector<Placed> order;
    // The client's traffic generation that `order` was taken in.
    uint64_t orderGeneration = 0;
    // Per source row, its entry (-1: none); worked out once per set of rows,
    // so that a sort or a report costs no address parsing per row.
    mutable std::vector<int32_t> rowSlots;
    mutable bool rowSlotsValid = false;
    uint64_t round = 0;
    uint64_t slotGeneration = 0; // counts the times the entries were forgotten
    int64_t lossMarkedNow = 0; // the time of the last stream reports
    int first = 0;
    TSortedRowsModel *sortProxy = nullptr;
};
