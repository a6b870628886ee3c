/*
 * Maps the rows of a flat source model to the accepted ones through two tables that Rebuild fills
 * together: sourceOfRow leads from a shown row to its source row, rowOfSource back. A new test or
 * a new source order is announced as a layout change: the persistent indexes are saved as source
 * indexes, the tables rebuilt, and the indexes moved to their new rows. A reset of the source, or
 * another source, resets this model instead.
 */
#include "FilteredRowsModel.h"

TFilteredRowsModel::TFilteredRowsModel(QObject *parent) : QAbstractProxyModel(parent) {}

void TFilteredRowsModel::setSourceModel(QAbstractItemModel *model)
{
    beginResetModel();
    // Otherwise the old model's signals would go on rebuilding the tables of the new one.
    if (QAbstractItemModel *old = sourceModel())
        disconnect(old, nullptr, this, nullptr);
    QAbstractProxyModel::setSourceModel(model);
    if (model) {
        connect(model, &QAbstractItemModel::dataChanged, this, &TFilteredRowsModel::sourceDataChanged);
        connect(model, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
        // The rows are only ever replaced whole or reordered.
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &TFilteredRowsModel::beginResetModel);
        // The tables are rebuilt before the reset ends, because views read the new rows as soon as
        // it does.
        connect(model, &QAbstractItemModel::modelReset, this, [this] {
            Rebuild(false);
            endResetModel();
        });
        connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this,
                &TFilteredRowsModel::sourceLayoutAboutToBeChanged);
        connect(model, &QAbstractItemModel::layoutChanged, this, &TFilteredRowsModel::sourceLayoutChanged);
        // Columns are not filtered, so their numbers pass through unchanged.
        connect(model, &QAbstractItemModel::columnsAboutToBeInserted, this,
                [this](const QModelIndex &, int first, int last) { beginInsertColumns({}, first, last); });
        connect(model, &QAbstractItemModel::columnsInserted, this, &TFilteredRowsModel::endInsertColumns);
        connect(model, &QAbstractItemModel::columnsAboutToBeRemoved, this,
                [this](const QModelIndex &, int first, int last) { beginRemoveColumns({}, first, last); });
        connect(model, &QAbstractItemModel::columnsRemoved, this, &TFilteredRowsModel::endRemoveColumns);
    }
    Rebuild(false);
    endResetModel();
}

// With five source rows of which 1 and 3 are accepted, sourceOfRow becomes {1, 3} and rowOfSource
// {-1, 0, -1, 1, -1}. `narrower` tests just the rows now shown, which is right only if the new
// test accepts nothing the old one refused and the source rows have not moved.
void TFilteredRowsModel::Rebuild(bool narrower)
{
    const int rows = sourceModel() ? sourceModel()->rowCount() : 0;
    std::vector<int> shown;
    if (narrower && accept) {
        for (const int row : sourceOfRow)
            if (accept(row))
                shown.push_back(row);
    } else {
        shown.reserve(static_cast<size_t>(rows));
        for (int row = 0; row < rows; ++row)
            if (!accept || accept(row))
                shown.push_back(row);
    }
    sourceOfRow = std::move(shown);
    rowOfSource.assign(static_cast<size_t>(rows), -1);
    for (size_t i = 0; i < sourceOfRow.size(); ++i)
        rowOfSource[static_cast<size_t>(sourceOfRow[i])] = static_cast<int>(i);
}

// Must run while the tables still describe the old rows, since mapToSource reads them. The source
// moves its own persistent indexes when it reorders, so the saved ones lead to the right rows
// afterwards.
void TFilteredRowsModel::sourceLayoutAboutToBeChanged()
{
    emit layoutAboutToBeChanged();
    savedProxy = persistentIndexList();
    savedSource.clear();
    for (const QModelIndex &index : savedProxy)
        savedSource << QPersistentModelIndex(mapToSource(index));
}

void TFilteredRowsModel::sourceLayoutChanged()
{
    // The rows have moved, so the old sourceOfRow cannot serve as a starting point and every row
    // is tested.
    FinishChange(false);
}

void TFilteredRowsModel::FinishChange(bool narrower)
{
    Rebuild(narrower);
    // The two lists match by position. A row that is now hidden maps to an invalid index, which
    // drops it from a selection.
    for (qsizetype i = 0; i < savedProxy.size(); ++i)
        changePersistentIndex(savedProxy[i], mapFromSource(savedSource[i]));
    savedProxy.clear();
    savedSource.clear();
    emit layoutChanged();
}

void TFilteredRowsModel::SetAccept(std::function<bool(int sourceRow)> test, bool narrower)
{
    // Without an old test there is nothing to narrow, and without a new one every row returns, so
    // both cases take the full pass.
    narrower = narrower && accept && test;
    accept = std::move(test);
    sourceLayoutAboutToBeChanged();
    FinishChange(narrower);
}

void TFilteredRowsModel::Refilter()
{
    if (!accept)
        return;
    sourceLayoutAboutToBeChanged();
    FinishChange(false);
}

// Passes changed values on but does not test the rows again: a row stays shown or hidden until
// Refilter or another rebuild.
void TFilteredRowsModel::sourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                                           const QList<int> &roles)
{
    if (!topLeft.isValid() || !bottomRight.isValid() || sourceOfRow.empty())
        return;
    if (topLeft.row() == bottomRight.row()) {
        const int row = rowOfSource[static_cast<size_t>(topLeft.row())];
        if (row >= 0)
            emit dataChanged(index(row, topLeft.column()), index(row, bottomRight.column()), roles);
        return;
    }
    // A change over several source rows is reported for all the rows shown, which may be more than
    // changed but misses none.
    emit dataChanged(index(0, topLeft.column()), index(rowCount() - 1, bottomRight.column()), roles);
}

int TFilteredRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(sourceOfRow.size());
}

int TFilteredRowsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() || !sourceModel() ? 0 : sourceModel()->columnCount();
}

QModelIndex TFilteredRowsModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex TFilteredRowsModel::parent(const QModelIndex &) const
{
    return {};
}

QModelIndex TFilteredRowsModel::sibling(int row, int column, const QModelIndex &) const
{
    return index(row, column);
}

// The row is used unchecked, so the index must belong to the tables as they stand now.
QModelIndex TFilteredRowsModel::mapToSource(const QModelIndex &proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel())
        return {};
    return sourceModel()->index(sourceOfRow[static_cast<size_t>(proxyIndex.row())], proxyIndex.column());
}

QModelIndex TFilteredRowsModel::mapFromSource(const QModelIndex &sourceIndex) const
{
    // A source row beyond the tables gives an invalid index, as a hidden one does below.
    if (!sourceIndex.isValid() || static_cast<size_t>(sourceIndex.row()) >= rowOfSource.size())
        return {};
    const int row = rowOfSource[static_cast<size_t>(sourceIndex.row())];
    return row < 0 ? QModelIndex() : index(row, sourceIndex.column());
}
