#pragma once

#include <variant>
#include <vector>

#include <QAbstractProxyModel>
#include <QByteArray>
#include <QString>

// Sorts a flat table by one column through a permutation of its rows, over
// keys read once per column (the source's sort role) instead of comparing
// the source's values afresh on every step of the sort. Orders as
// QSortFilterProxyModel does: the sort is stable on the order shown before,
// texts compare case-sensitively, and a row without a key comes last.
class TSortedRowsModel final : public QAbstractProxyModel {
public:
    explicit TSortedRowsModel(QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *model) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int SortColumn() const { return sortColumn; }
    Qt::SortOrder SortOrder() const { return sortOrder; }
    // On (the default): a change of the sorted column's values sorts again.
    // Off: the rows keep their order until the next sort.
    void SetDynamicSort(bool on) { dynamic = on; }
    bool DynamicSort() const { return dynamic; }
    void SetSortRole(int role) { sortRole = role; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex &idx) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;

private:
    using Key = std::variant<std::monostate, qulonglong, qlonglong, double, QByteArray, QString>;
    struct ColumnKeys {
        bool valid = false;
        std::vector<Key> keys; // per source row
    };

    const std::vector<Key> &Keys(int column) const;
    // The rows in their new order; false when it is the order they have.
    bool Order(std::vector<int> &rows) const;
    void Apply(std::vector<int> rows);
    void Identity();
    void Invalidate(int first, int last);
    void sourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);
    void sourceAboutToChangeRows();
    void sourceChangedRows();

    std::vector<int> sourceOfRow;
    std::vector<int> rowOfSource;
    mutable std::vector<ColumnKeys> columns;
    int sortColumn = -1;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
    bool dynamic = true;
    int sortRole = Qt::DisplayRole;
    bool resetting = false;
};
