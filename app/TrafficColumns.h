#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <QHash>
#include <QIdentityProxyModel>

#include "ObserveClient.h"

// Adds the observed traffic to the memberships rows: Packets, Rate, Last
// packet and Sources after the source model's columns. Values are looked up
// by the row's group and source address (a hash), and texts are made only
// for the cells the view asks for, so that 65,536 rows stay quick.
class TTrafficColumns final : public QIdentityProxyModel {
public:
    enum Column { Packets, Rate, LastPacket, Sources, Count };

    // The source model's columns that name a row's group, source and
    // interface (their sort role is the address key).
    struct SourceColumns {
        int group = 1, interface = 2, source = 6;
    };

    explicit TTrafficColumns(SourceColumns columns, QObject *parent = nullptr);

    // The helper's state and its last reports. The columns are there only
    // while the helper runs or lacks the permission to.
    void SetTraffic(CObserveClient::State state,
                    const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic);
    // The first of the added columns.
    int FirstColumn() const;

    // The key of a group, source and interface as the hash holds it; `group`
    // and `source` are address keys (TfrmMemberships::AddressSortKey).
    static QByteArray Key(const QByteArray &group, const QByteArray &source, const QString &interface);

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
        int64_t lastPacketNs = 0;
        QStringList sources;
        uint32_t moreSources = 0;
    };
    const Entry *Find(int row) const;
    static bool Shown(CObserveClient::State state);

    SourceColumns columns;
    CObserveClient::State state = CObserveClient::State::Stopped;
    // Per group, source and interface, and per group and source over every
    // interface (the key with an empty interface) for rows without one.
    QHash<QByteArray, Entry> entries;
};
