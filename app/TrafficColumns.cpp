#include "TrafficColumns.h"

#include <QDateTime>

#include "FormMemberships.h"

TTrafficColumns::TTrafficColumns(SourceColumns sourceColumns, QObject *parent)
    : QIdentityProxyModel(parent), columns(sourceColumns)
{
}

QByteArray TTrafficColumns::Key(const QByteArray &group, const QByteArray &source, const QString &interface)
{
    // The address keys have a fixed length per family, so the parts cannot run into each other.
    return group + source + interface.toUtf8();
}

void TTrafficColumns::SetTraffic(CObserveClient::State next,
                                 const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic)
{
    // The columns are there while the helper runs or lacks permission, so
    // that a program without the helper shows the rows as before.
    const bool wasShown = Shown(state), shown = Shown(next);
    const int first = FirstColumn();
    if (wasShown && !shown)
        beginRemoveColumns({}, first, first + Count - 1);
    if (!wasShown && shown)
        beginInsertColumns({}, first, first + Count - 1);
    state = next;
    if (wasShown && !shown)
        endRemoveColumns();
    if (!wasShown && shown)
        endInsertColumns();
    entries.clear();
    entries.reserve(static_cast<qsizetype>(traffic.size() * 2));
    for (const auto &[key, report] : traffic) {
        const QByteArray group = TfrmMemberships::AddressSortKey(report.group);
        const QByteArray source = report.source.empty() ? TfrmMemberships::AddressSortKey("")
                                                        : TfrmMemberships::AddressSortKey(report.source);
        Entry one;
        one.packets = report.packets;
        one.rate = report.packetRate;
        one.lastPacketNs = report.lastPacketNs;
        for (const std::string &seen : report.sources)
            one.sources << QString::fromStdString(seen);
        one.moreSources = report.moreSources;
        Entry &all = entries[Key(group, source, QString())];
        all.packets += one.packets;
        all.rate += one.rate;
        all.lastPacketNs = std::max(all.lastPacketNs, one.lastPacketNs);
        for (const QString &seen : one.sources)
            if (!all.sources.contains(seen))
                all.sources << seen;
        all.moreSources += one.moreSources;
        entries.insert(Key(group, source, QString::fromStdString(report.interface)), std::move(one));
    }
    const int rows = rowCount();
    if (rows > 0 && shown)
        emit dataChanged(index(0, FirstColumn()), index(rows - 1, FirstColumn() + Count - 1));
}

bool TTrafficColumns::Shown(CObserveClient::State state)
{
    return state == CObserveClient::State::Running || state == CObserveClient::State::NeedsPermission;
}

int TTrafficColumns::FirstColumn() const
{
    return sourceModel() ? sourceModel()->columnCount() : 0;
}

const TTrafficColumns::Entry *TTrafficColumns::Find(int row) const
{
    const QAbstractItemModel *from = sourceModel();
    const QByteArray group = from->index(row, columns.group).data(Qt::UserRole).toByteArray();
    const QByteArray source = from->index(row, columns.source).data(Qt::UserRole).toByteArray();
    const QString interface = from->index(row, columns.interface).data(Qt::DisplayRole).toString();
    auto found = entries.constFind(Key(group, source, interface));
    if (found == entries.cend() && interface.isEmpty())
        found = entries.constFind(Key(group, source, QString()));
    return found == entries.cend() ? nullptr : &*found;
}

int TTrafficColumns::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : FirstColumn() + (Shown(state) ? Count : 0);
}

QModelIndex TTrafficColumns::index(int row, int column, const QModelIndex &parent) const
{
    if (!parent.isValid() && column >= FirstColumn() && column < columnCount() && row >= 0
        && row < rowCount())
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
    return index(row, column, parent(idx));
}

QModelIndex TTrafficColumns::mapToSource(const QModelIndex &proxyIndex) const
{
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
    if (!index.isValid() || index.column() < FirstColumn())
        return QIdentityProxyModel::data(index, role);
    if (state == CObserveClient::State::NeedsPermission) {
        if (role == Qt::DisplayRole)
            return QString(CObserveClient::NeedsPermissionText);
        if (role == Qt::ToolTipRole)
            return QString("Observing traffic needs the capability to watch packets. To let a user observe: %1, "
                           "then log in again")
                .arg(CObserveClient::PermissionCommand);
        return {};
    }
    if (state != CObserveClient::State::Running || (role != Qt::DisplayRole && role != Qt::UserRole))
        return {};
    const bool sortKey = role == Qt::UserRole;
    const Entry *entry = Find(index.row());
    const Entry none;
    const Entry &e = entry ? *entry : none;
    switch (index.column() - FirstColumn()) {
    case Packets:
        return sortKey ? QVariant(qulonglong(e.packets)) : QVariant(QString::number(e.packets));
    case Rate:
        return sortKey ? QVariant(e.rate) : QVariant(QString::number(e.rate, 'f', 1) + " pkt/s");
    case LastPacket:
        if (sortKey)
            return QVariant(qlonglong(e.lastPacketNs));
        return e.lastPacketNs == 0 ? QString("none")
                                   : QDateTime::fromMSecsSinceEpoch(e.lastPacketNs / 1'000'000)
                                         .toString("yyyy-MM-dd hh:mm:ss");
    case Sources:
        if (sortKey)
            return QVariant(qulonglong(e.sources.size() + e.moreSources));
        return e.moreSources == 0 ? e.sources.join(", ")
                                  : e.sources.join(", ") + QString(" and %1 more").arg(e.moreSources);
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
    static const char *const names[] = {"Packets", "Rate", "Last packet", "Sources"};
    const int column = section - FirstColumn();
    return column < Count ? QVariant(QString(names[column])) : QVariant();
}
