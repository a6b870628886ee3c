#pragma once

#include <functional>
#include <vector>

#include <QAbstractProxyModel>

// Shows the rows of a flat table that a test accepts, in their order.
// Filtering again keeps the selection on the rows that stay; a narrower
// test (more typed text) looks only at the rows shown, so that typing
// stays quick at 65,536 rows.
class TFilteredRowsModel final : public QAbstractProxyModel {
public:
    explicit TFilteredRowsModel(QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *model) override;
    // Empty: every row. Takes a source row.
    void SetAccept(std::function<bool(int sourceRow)> accept, bool narrower = false);
    // Runs the test again over every row (the rows' values changed).
    void Refilter();
    bool Filtering() const { return static_cast<bool>(accept); }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex &idx) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;

private:
    void Rebuild(bool narrower);
    void sourceLayoutAboutToBeChanged();
    void sourceLayoutChanged();
    // Shows the rows the test accepts now and moves the saved persistent indexes with them.
    void FinishChange(bool narrower);
    void sourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);

    std::function<bool(int)> accept;
    std::vector<int> sourceOfRow;
    std::vector<int> rowOfSource; // -1: not shown
    // The persistent indexes' source rows across a change of the rows shown.
    QModelIndexList savedProxy;
    QList<QPersistentModelIndex> savedSource;
};
