/*
 * Appends live traffic columns to the right of a source table and fills them from an observing
 * helper's reports. Figures live in entries, addressed by slot number: slotOfKey finds the slot
 * for a group, source and interface, and rowSlots remembers the slot of each table row. A report
 * feeds its own interface's entry and one with an empty interface that sums over interfaces.
 * SetTraffic() moves the helper's state, shows or hides the columns and stores the counts;
 * SetStreams() adds loss, jitter and continuity errors to the same entries while the helper runs.
 * Whatever adds or drops entries or changes rows must clear rowSlotsValid.
 */
#include "TrafficColumns.h"

#include <algorithm>

#include <arpa/inet.h>

#include <QDateTime>
#include <QFont>
#include <QHeaderView>
#include <QStringList>

#include "QuerierSockets.h"
#include "RowHealthModel.h"
#include "SortedRowsModel.h"
#include "StreamKind.h"


TTrafficColumns::TTrafficColumns(RowKey keyOfRow, QObject *parent)
    : QIdentityProxyModel(parent), clockNs(&WallClockNs), rowKey(std::move(keyOfRow))
{
}

namespace {

// The address's bytes with its family; nothing but the family byte for none.
void AppendAddress(std::string &key, const GroupAddress &address)
{
    // The family byte also fixes how many bytes follow: 4 for IPv4, 16 for IPv6, none otherwise.
    // Two addresses can therefore be joined without a separator and still give distinct keys.
    if (address.family == AF_INET) {
        key += '\4';
        key.append(reinterpret_cast<const char *>(&address.v4), 4);
    } else if (address.family == AF_INET6) {
        key += '\6';
        key.append(reinterpret_cast<const char *>(&address.v6), 16);
    } else {
        key += '\0';
    }
}

// The interface goes last because its length is free. An IPv4 group without a source on "eth0"
// takes 5 + 1 + 4 = 10 bytes.
void AppendKey(std::string &key, const GroupAddress &group, const GroupAddress &source, const std::string &interface)
{
    AppendAddress(key, group);
    AppendAddress(key, source);
    key += interface;
}

} // namespace

std::string TTrafficColumns::Key(const GroupAddress &group, const GroupAddress &source, const std::string &interface)
{
    std::string key;
    AppendKey(key, group, source, interface);
    return key;
}

void TTrafficColumns::setSourceModel(QAbstractItemModel *model)
{
    QIdentityProxyModel::setSourceModel(model);
    // The source's columns are fixed; asked for on every index, so kept.
    first = model ? model->columnCount() : 0;
    // Any change of the rows may move them to other groups.
    const auto invalidate = [this] { rowSlotsValid = false; };
    // Clearing the flag is enough: Find() rebuilds the row slots when a cell is next asked for, so
    // a burst of changes costs one rebuild.
    connect(model, &QAbstractItemModel::modelReset, this, invalidate);
    connect(model, &QAbstractItemModel::dataChanged, this, invalidate);
    connect(model, &QAbstractItemModel::rowsInserted, this, invalidate);
    connect(model, &QAbstractItemModel::rowsRemoved, this, invalidate);
    connect(model, &QAbstractItemModel::layoutChanged, this, invalidate);
    rowSlotsValid = false;
}

// Finds the key's slot or adds an empty entry for it. Adding may reallocate entries, so references
// into it do not survive this call, while slot numbers do. Slots are not freed singly; Forget()
// drops them together.
int32_t TTrafficColumns::Slot(const std::string &key)
{
    const QByteArray bytes = QByteArray::fromStdString(key);
    const auto found = slotOfKey.constFind(bytes);
    if (found != slotOfKey.constEnd())
        return *found;
    const auto slot = static_cast<int32_t>(entries.size());
    slotOfKey.insert(bytes, slot);
    entries.emplace_back();
    return slot;
}

// Overwrites the traffic figures and stamps the entry with the current round. The stream figures
// are left alone, as SetStreams() owns them.
void TTrafficColumns::Take(Entry &entry, const observe::TrafficReport &report) const
{
    entry.round = round;
    entry.packets = report.packets;
    entry.rate = report.packetRate;
    entry.byteRate = report.byteRate;
    entry.lastPacketNs = report.lastPacketNs;
    // Mostly the same sources as before: no copy then.
    if (entry.sources != report.sources)
        entry.sources = report.sources;
    entry.moreSources = report.moreSources;
}

TTrafficColumns::Placed TTrafficColumns::Place(const CObserveClient::TrafficKey &key,
                                               const observe::TrafficReport &report)
{
    const size_t before = entries.size();
    // Remembers the report's address, by which SetTraffic() recognises the same map node next
    // time, with the slots of its own entry and of the one over every interface.
    Placed place{&report, Slot(Key(key.group, key.source, key.interface)), Slot(Key(key.group, key.source, {}))};
    // A row that had no slot may match one of the new entries, so the rows are looked up again.
    if (entries.size() != before)
        rowSlotsValid = false;
    return place;
}

// Empties everything that holds slot numbers together, since numbering restarts at 0 and an old
// number would point at another key's entry. The generation moves on only if there were entries,
// so repeated calls while empty leave it alone.
void TTrafficColumns::Forget()
{
    slotOfKey.clear();
    order.clear();
    rowSlotsValid = false;
    // Nothing named an entry while there was none.
    if (!entries.empty())
        ++slotGeneration;
    entries.clear();
}

void TTrafficColumns::SetTraffic(CObserveClient::State next,
                                 const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic,
                                 const std::string &why, uint64_t generation)
{
    detail = why;
    // The columns are there while the helper runs or lacks permission, so
    // that a program without the helper shows the rows as before.
    const bool wasShown = Shown(state), shown = Shown(next);
    // Announced before state changes, because columnCount() derives the number of columns from
    // state; the matching end calls come after the assignment.
    if (wasShown && !shown)
        beginRemoveColumns({}, first, first + Count - 1);
    if (!wasShown && shown)
        beginInsertColumns({}, first, first + Count - 1);
    const bool restarted = next != state;
    state = next;
    if (wasShown && !shown) {
        endRemoveColumns();
        // Gone with the columns: the order follows the rows' changes again.
        if (sortProxy)
            sortProxy->SetDynamicSort(true);
    }
    if (!wasShown && shown)
        endInsertColumns();
    // A change of state or an empty report starts from nothing, so figures of an earlier run do
    // not mix with the new ones.
    if (restarted || traffic.empty())
        Forget();

    if (!shown) {
        Forget();
        return;
    }
    // Cells show a fixed text in these two states, so a repaint is needed only when the state has
    // just been entered.
    if (next == CObserveClient::State::Ended || next == CObserveClient::State::NotAnswering) {
        Forget();
        if (restarted && rowCount() > 0)
            emit dataChanged(index(0, FirstColumn()), index(rowCount() - 1, FirstColumn() + Count - 1));
        return;
    }
    // Entries touched by this report get the new round number. One that still carries an older
    // number at the end is reset in place rather than erased, which keeps the slot numbers held
    // elsewhere valid.
    ++round;
    // The client's map keeps its nodes and their order while the helper
    // runs: when the nodes are the ones of the last report, in order, each
    // report's place is known without a lookup.
    // Nodes freed since may have been reused for other keys.
    bool same = order.size() == traffic.size() && generation == orderGeneration;
    orderGeneration = generation;
    // The sizes match here, so the index into order stays in range. A single differing address
    // makes the whole order be rebuilt.
    if (same) {
        size_t i = 0;
        for (const auto &item : traffic)
            if (order[i++].report != &item.second) {
                same = false;
                break;
            }
    }
    if (!same) {
        order.clear();
        order.reserve(traffic.size());
    }
    size_t at = 0;
    for (const auto &[key, report] : traffic) {
        if (!same)
            order.push_back(Place(key, report));
        // Place() may have grown entries, so the references below are taken after it. The counter
        // works for both cases: the place was either just appended or kept from the last report.
        const Placed &place = order[at++];
        Take(entries[static_cast<size_t>(place.own)], report);
        Entry &all = entries[static_cast<size_t>(place.all)];
        // The first report of a round replaces the sum and later ones add to it. With 10 packets
        // on one interface and 5 on another, the entry is set to 10 and then raised to 15, without
        // the previous round's total.
        if (all.round != round) {
            // The first interface of the group this round.
            Take(all, report);
            continue;
        }
        all.packets += report.packets;
        all.rate += report.packetRate;
        all.byteRate += report.byteRate;
        all.lastPacketNs = std::max(all.lastPacketNs, report.lastPacketNs);
        // A source seen on several interfaces is listed once. The lists are merged by linear
        // search.
        for (const std::string &seen : report.sources)
            if (std::find(all.sources.begin(), all.sources.end(), seen) == all.sources.end())
                all.sources.push_back(seen);
        all.moreSources += report.moreSources;
    }
    // What this report no longer holds shows no traffic.
    for (Entry &entry : entries)
        if (entry.round != round)
            entry = Entry();
    const int rows = rowCount();
    if (rows > 0)
        emit dataChanged(index(0, FirstColumn()), index(rows - 1, FirstColumn() + Count - 1));
}

// Rebuilds the stream figures from the whole report: they are cleared first, then summed.
// lostBefore and lossRoseNs are left out of the clearing, because they carry the comparison with
// the previous report.
void TTrafficColumns::SetStreams(const std::map<CObserveClient::TrafficKey, observe::StreamReport> &streams,
                                 int64_t nowNs)
{
    if (state != CObserveClient::State::Running)
        return;
    const size_t before = entries.size();
    for (Entry &entry : entries) {
        entry.rtp = entry.ts = false;
        entry.expected = entry.lost = entry.continuityErrors = 0;
        // Below any real jitter, so the maximum taken later replaces it with the first measured
        // value; if it remains, the cell stays blank.
        entry.jitterSeconds = -1;
    }
    for (const auto &[key, report] : streams) {
        const bool rtp = KindCarriesRtp(report.kind);
        const bool ts = KindCarriesTs(report.kind);
        // The row's own entry, and the one over every interface for rows without one.
        for (const int32_t slot : {Slot(Key(key.group, key.source, key.interface)), Slot(Key(key.group, key.source, {}))}) {
            // Both Slot() calls finish before the loop body starts, so entries does not grow while
            // this reference is in use.
            Entry &e = entries[static_cast<size_t>(slot)];
            e.rtp = e.rtp || rtp;
            e.ts = e.ts || ts;
            // Counts are added and the share is computed from the sums: 10 lost of 1000 on one
            // interface and 0 of 1000 on another give 0.5 %. Jitter takes the worst interface
            // instead.
            e.expected += report.expected;
            e.lost += report.lost;
            e.continuityErrors += report.continuityErrors;
            e.jitterSeconds = std::max(e.jitterSeconds, report.jitterSeconds);
        }
    }
    for (Entry &e : entries) {
        // Only a rise marks a loss. Going from 3 to 5 sets the time, staying at 5 does not, and a
        // fall to 2 just lowers the mark so that the next rise from there counts.
        if (e.lost > e.lostBefore)
            e.lossRoseNs = nowNs;
        e.lostBefore = e.lost;
    }
    // Cells judge whether a loss is recent against this time rather than the clock, so the bold
    // font and the health figure change with reports, not between two paints.
    lossMarkedNow = nowNs;
    if (entries.size() != before)
        rowSlotsValid = false;
    const int rows = rowCount();
    // No roles are named, so views also refresh the font and the tooltip that depend on recent
    // loss.
    if (rows > 0 && Shown(state))
        emit dataChanged(index(0, FirstColumn() + Loss), index(rows - 1, FirstColumn() + ContinuityErrors));
}

// Takes the state as an argument so that SetTraffic() can compare the old and the new one.
bool TTrafficColumns::Shown(CObserveClient::State state)
{
    return state == CObserveClient::State::Running || state == CObserveClient::State::NeedsPermission
        || state == CObserveClient::State::Ended || state == CObserveClient::State::NotAnswering;
}

void TTrafficColumns::FollowSorting(TSortedRowsModel *proxy, QHeaderView *header)
{
    // Sorted by traffic, the rows keep the order of the sort while the
    // counts move; re-sorting 65,536 changed rows on every report would
    // stall the window. Another click on the header sorts again.
    sortProxy = proxy;
    // The sorting proxy keeps column numbers, so the header's column can be compared with
    // FirstColumn() directly. Sorting by one of the table's own columns turns dynamic sorting on
    // again.
    connect(header, &QHeaderView::sortIndicatorChanged, proxy, [this, proxy](int column, Qt::SortOrder) {
        const bool byTraffic = Shown(state) && column >= FirstColumn();
        proxy->SetDynamicSort(!byTraffic);
    });
}

int TTrafficColumns::FirstColumn() const
{
    return first;
}

// No value means that nothing is observed; 0 means that traffic is observed but no packet has been
// seen for this row.
std::optional<int64_t> TTrafficColumns::LastPacketOf(int row) const
{
    return Observed() ? LastPacketIn(Find(row)) : std::nullopt;
}

std::optional<double> TTrafficColumns::RecentLossOf(int row, int64_t nowNs) const
{
    return Observed() ? RecentLossIn(Find(row), nowNs) : std::nullopt;
}

// Looks a key up without creating an entry and gives -1 when there is none. The shared scratch
// buffer saves building a new string for each row, and the raw view of it is used only within this
// lookup.
int32_t TTrafficColumns::SlotOf(const CObserveClient::TrafficKey &key) const
{
    scratch.clear();
    AppendKey(scratch, key.group, key.source, key.interface);
    // The hash is only read: a view of the bytes is enough.
    const auto found = slotOfKey.constFind(QByteArray::fromRawData(scratch.data(), static_cast<qsizetype>(scratch.size())));
    return found != slotOfKey.constEnd() ? *found : -1;
}

// The slot must be -1 or come from the present entries: it is used as an index without an upper
// check, and Forget() makes earlier numbers invalid.
std::optional<int64_t> TTrafficColumns::LastPacketOfSlot(int32_t slot) const
{
    return Observed() ? LastPacketIn(slot >= 0 ? &entries[static_cast<size_t>(slot)] : nullptr) : std::nullopt;
}

std::optional<double> TTrafficColumns::RecentLossOfSlot(int32_t slot, int64_t nowNs) const
{
    return Observed() ? RecentLossIn(slot >= 0 ? &entries[static_cast<size_t>(slot)] : nullptr, nowNs) : std::nullopt;
}

std::optional<int64_t> TTrafficColumns::LastPacketIn(const Entry *entry)
{
    return entry ? entry->lastPacketNs : 0;
}

// Gives the loss share in percent while the last rise is at most RecentLossNs old. The share
// covers everything counted, not just the recent span: 5 lost of 2000 expected gives 0.25. Testing
// for 0 expected packets also keeps the division defined.
std::optional<double> TTrafficColumns::RecentLossIn(const Entry *entry, int64_t nowNs)
{
    if (!entry || !entry->rtp || entry->expected == 0 || entry->lossRoseNs == 0
        || nowNs - entry->lossRoseNs > RecentLossNs)
        return std::nullopt;
    return 100.0 * static_cast<double>(entry->lost) / static_cast<double>(entry->expected);
}

QString TTrafficColumns::AgeText(int64_t ageNs)
{
    // A packet time slightly ahead of the clock would give a negative age; it reads as 0 s.
    const int64_t seconds = std::max<int64_t>(0, ageNs / 1'000'000'000);
    if (seconds < 60)
        return QString("%1 s ago").arg(seconds);
    if (seconds < 3600)
        return QString("%1 min ago").arg(seconds / 60);
    // Minutes are left out when they would be 0: 7230 s gives "2 h ago", while 3700 s leaves 100 s
    // over and gives "1 h 1 min ago".
    if (seconds < 86400)
        return seconds % 3600 < 60 ? QString("%1 h ago").arg(seconds / 3600)
                                   : QString("%1 h %2 min ago").arg(seconds / 3600).arg(seconds % 3600 / 60);
    return QString("%1 d ago").arg(seconds / 86400);
}

// Rebuilds the slots of all rows at once when they are stale, so painting many cells costs one key
// lookup per row and not one per cell. The pointer is good only until entries next changes; null
// means the row has no entry.
const TTrafficColumns::Entry *TTrafficColumns::Find(int row) const
{
    const QAbstractItemModel *from = sourceModel();
    if (!rowSlotsValid) {
        const int rows = from->rowCount();
        rowSlots.assign(static_cast<size_t>(rows), -1);
        // A row without an interface takes the entry over every interface, whose key is the same.
        for (int r = 0; r < rows && !slotOfKey.isEmpty(); ++r)
            rowSlots[static_cast<size_t>(r)] = SlotOf(rowKey(r));
        rowSlotsValid = true;
    }
    if (row < 0 || static_cast<size_t>(row) >= rowSlots.size() || rowSlots[static_cast<size_t>(row)] < 0)
        return nullptr;
    return &entries[static_cast<size_t>(rowSlots[static_cast<size_t>(row)])];
}

int TTrafficColumns::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : FirstColumn() + (Shown(state) ? Count : 0);
}

QModelIndex TTrafficColumns::index(int row, int column, const QModelIndex &parent) const
{
    // The source has no cell to map for these columns, so the index is made here, under the same
    // conditions by which columnCount() includes them.
    if (!parent.isValid() && column >= first && column < first + Count && Shown(state) && row >= 0
        && row < sourceModel()->rowCount())
        return createIndex(row, column);
    return QIdentityProxyModel::index(row, column, parent);
}

QModelIndex TTrafficColumns::parent(const QModelIndex &child) const
{
    if (child.isValid() && child.column() >= FirstColumn())
        return {};
    return QIdentityProxyModel::parent(child);
}

QModelIndex TTrafficColumns::sibling(int row, int column, const QModelIndex &idx) const
{
    // Goes through index(), so stepping along a row works between the table's own columns and the
    // traffic columns in both directions.
    return index(row, column, parent(idx));
}

QModelIndex TTrafficColumns::mapToSource(const QModelIndex &proxyIndex) const
{
    // Callers get an invalid index for a traffic cell, which is why flags(), parent() and data()
    // handle these columns before passing on to the base class.
    if (proxyIndex.isValid() && proxyIndex.column() >= FirstColumn())
        return {};
    return QIdentityProxyModel::mapToSource(proxyIndex);
}

Qt::ItemFlags TTrafficColumns::flags(const QModelIndex &index) const
{
    if (index.isValid() && index.column() >= FirstColumn())
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return QIdentityProxyModel::flags(index);
}

QVariant TTrafficColumns::data(const QModelIndex &index, int role) const
{
    // The row's loss for its health: the rows' own figure, else the streams'.
    if (index.isValid() && role == TRowHealthModel::LossRole) {
        const QVariant own = QIdentityProxyModel::data(index, role);
        if (own.isValid())
            return own;
        const std::optional<double> loss = RecentLossOf(index.row(), lossMarkedNow);
        return loss ? QVariant(*loss) : QVariant();
    }
    if (!index.isValid() || index.column() < FirstColumn())
        return QIdentityProxyModel::data(index, role);
    if (state == CObserveClient::State::NeedsPermission) {
        // The bar above the table says why and how; a cell only marks the gap.
        if (role == Qt::DisplayRole)
            return QString("\u2014");
        if (role == Qt::ToolTipRole)
            return QString("Observing traffic needs the capability to watch packets. To let a user observe: %1, "
                           "then log in again")
                .arg(CObserveClient::PermissionCommand);
        return {};
    }
    if (state == CObserveClient::State::Ended) {
        if (role == Qt::DisplayRole)
            return QString(CObserveClient::StoppedText);
        if (role == Qt::ToolTipRole)
            return QString("The observing helper stopped: %1. It starts again with the next join")
                .arg(QString::fromLocal8Bit(detail.c_str()));
        return {};
    }
    if (state == CObserveClient::State::NotAnswering) {
        if (role == Qt::DisplayRole)
            return QString(CObserveClient::NotAnsweringText);
        if (role == Qt::ToolTipRole)
            return QString("The observing helper has sent nothing for a while; its figures show again when it answers");
        return {};
    }
    const int column = index.column() - FirstColumn();
    // A row without an entry reads a default one, so the code below needs no null checks.
    const Entry *entry = state == CObserveClient::State::Running ? Find(index.row()) : nullptr;
    const Entry none;
    const Entry &e = entry ? *entry : none;
    if (state == CObserveClient::State::Running && role == Qt::ToolTipRole && column == LastPacket) {
        if (e.lastPacketNs == 0)
            return {};
        // Nanoseconds are cut to milliseconds for QDateTime, which then shows local time.
        return QDateTime::fromMSecsSinceEpoch(e.lastPacketNs / 1'000'000).toString("yyyy-MM-dd hh:mm:ss");
    }
    const bool lossRecent = e.lossRoseNs != 0 && lossMarkedNow - e.lossRoseNs <= RecentLossNs;
    if (column == Loss && lossRecent && role == Qt::FontRole) {
        QFont font;
        font.setBold(true);
        return font;
    }
    if (column == Loss && lossRecent && role == Qt::ToolTipRole)
        return QString("RTP packets were lost in the last 10 s");
    if (state != CObserveClient::State::Running || (role != Qt::DisplayRole && role != Qt::UserRole))
        return {};
    // Qt::UserRole gives plain numbers for sorting where the shown text would mislead: as texts,
    // "10" comes before "9".
    const bool sortKey = role == Qt::UserRole;
    switch (column) {
    case Packets:
        return sortKey ? QVariant(qulonglong(e.packets)) : QVariant(QString::number(e.packets));
    case Rate:
        // Sorted by packets per second, though the text also gives the bit rate: 1,250,000 bytes
        // per second times 8 over 1e6 shows as 10.00 Mbit/s.
        return sortKey ? QVariant(e.rate)
                       : QVariant(QString::number(e.rate, 'f', 1) + " pkt/s \u00b7 "
                                  + QString::number(e.byteRate * 8 / 1e6, 'f', 2) + " Mbit/s");
    case LastPacket:
        if (sortKey)
            return QVariant(qlonglong(e.lastPacketNs));
        // The age is worked out when the cell is asked for, so the same packet time gives a
        // growing age at each repaint.
        return e.lastPacketNs == 0 ? QString("none") : AgeText(clockNs() - e.lastPacketNs);
    case Sources: {
        // Sorts by the number of sources, counting those that were left out of the list and appear
        // only as "and 3 more".
        if (sortKey)
            return QVariant(qulonglong(e.sources.size() + e.moreSources));
        QStringList seen;
        for (const std::string &source : e.sources)
            seen << QString::fromStdString(source);
        return e.moreSources == 0 ? seen.join(", ") : seen.join(", ") + QString(" and %1 more").arg(e.moreSources);
    }
    // Rows without the figure sort below every row with it.
    case Loss: {
        const double share = e.expected ? 100.0 * double(e.lost) / double(e.expected) : 0.0;
        if (sortKey)
            return e.rtp ? share : -1.0;
        return e.rtp ? QString::number(share, 'f', 2) : QString();
    }
    case Jitter:
        // Seconds become milliseconds, so 0.0025 shows as 2.50. An RTP row not yet measured has -1
        // and gets the key -1000, which also stays below the real figures.
        if (sortKey)
            return e.rtp ? e.jitterSeconds * 1000 : -1.0;
        return e.rtp && e.jitterSeconds >= 0 ? QString::number(e.jitterSeconds * 1000, 'f', 2) : QString();
    case ContinuityErrors:
        // The count is made signed so that -1 fits and the column's keys share one type;
        // TSortedRowsModel ranks differing types before it looks at values.
        if (sortKey)
            return e.ts ? qlonglong(e.continuityErrors) : qlonglong(-1);
        return e.ts ? QString::number(e.continuityErrors) : QString();
    default:
        return {};
    }
}

QVariant TTrafficColumns::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < FirstColumn())
        return QIdentityProxyModel::headerData(section, orientation, role);
    if (role != Qt::DisplayRole)
        return {};
    // Indexed by column number, so the order must match the column constants that data() switches
    // on.
    static const char *const names[] = {"Packets", "Rate", "Last packet", "Sources", "Loss (%)", "Jitter (ms)", "CC errors"};
    const int column = section - FirstColumn();
    return column < Count ? QVariant(QString(names[column])) : QVariant();
}
