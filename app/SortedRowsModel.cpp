/*
 * Keeps a permutation of a flat source table's rows and presents the table in that order.
 * sourceOfRow maps a shown row to its source row and rowOfSource is the inverse; the two are
 * replaced together. A sort reads one column's values into a key cache, orders source row numbers
 * by those keys, and installs the result if it differs. Changed cells drop the cached keys of
 * their columns before any new sort, while changed rows pass through a model reset that starts
 * again from the source's order. Column numbers are the same on both sides.
 */
#include "SortedRowsModel.h"

#include <algorithm>
#include <numeric>

TSortedRowsModel::TSortedRowsModel(QObject *parent) : QAbstractProxyModel(parent) {}

void TSortedRowsModel::setSourceModel(QAbstractItemModel *model)
{
    beginResetModel();
    // Drops the lambdas below too, as they are connected with this object as their context;
    // otherwise the old model would go on driving changes here.
    if (QAbstractItemModel *old = sourceModel())
        disconnect(old, nullptr, this, nullptr);
    QAbstractProxyModel::setSourceModel(model);
    if (model) {
        connect(model, &QAbstractItemModel::dataChanged, this, &TSortedRowsModel::sourceDataChanged);
        connect(model, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &TSortedRowsModel::sourceAboutToChangeRows);
        connect(model, &QAbstractItemModel::modelReset, this, &TSortedRowsModel::sourceChangedRows);
        // This table's rows are only ever replaced whole; a finer change is taken as a reset.
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, &TSortedRowsModel::sourceAboutToChangeRows);
        connect(model, &QAbstractItemModel::rowsInserted, this, &TSortedRowsModel::sourceChangedRows);
        connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, &TSortedRowsModel::sourceAboutToChangeRows);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &TSortedRowsModel::sourceChangedRows);
        connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this, &TSortedRowsModel::sourceAboutToChangeRows);
        connect(model, &QAbstractItemModel::rowsMoved, this, &TSortedRowsModel::sourceChangedRows);
        connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, &TSortedRowsModel::sourceAboutToChangeRows);
        connect(model, &QAbstractItemModel::layoutChanged, this, &TSortedRowsModel::sourceChangedRows);
        // Columns come and go at the end (the traffic columns): the rows keep their order.
        connect(model, &QAbstractItemModel::columnsAboutToBeInserted, this,
                [this](const QModelIndex &, int first, int last) { beginInsertColumns({}, first, last); });
        connect(model, &QAbstractItemModel::columnsInserted, this, [this] {
            columns.assign(static_cast<size_t>(sourceModel()->columnCount()), {});
            endInsertColumns();
        });
        connect(model, &QAbstractItemModel::columnsAboutToBeRemoved, this,
                [this](const QModelIndex &, int first, int last) { beginRemoveColumns({}, first, last); });
        connect(model, &QAbstractItemModel::columnsRemoved, this, [this] {
            columns.assign(static_cast<size_t>(sourceModel()->columnCount()), {});
            // The sort column went away with the removal. The rows stay in the order they have,
            // and Order() declines until sort() names a column again.
            if (sortColumn >= static_cast<int>(columns.size()))
                sortColumn = -1;
            endRemoveColumns();
        });
    }
    Identity();
    if (sortColumn >= 0) {
        std::vector<int> rows = sourceOfRow;
        if (Order(rows))
            Apply(std::move(rows));
    }
    endResetModel();
}

// Makes shown row and source row the same number and empties the key cache. It replaces both maps
// without signalling or moving persistent indexes, so its callers wrap it in a model reset.
void TSortedRowsModel::Identity()
{
    const int rows = sourceModel() ? sourceModel()->rowCount() : 0;
    sourceOfRow.resize(static_cast<size_t>(rows));
    std::iota(sourceOfRow.begin(), sourceOfRow.end(), 0);
    rowOfSource = sourceOfRow;
    columns.assign(static_cast<size_t>(sourceModel() ? sourceModel()->columnCount() : 0), {});
}

// Fills the cache on first use after an invalidation, which is why the column list is mutable. The
// column must lie within the cache; Order() checks that first. Keys are stored by source row, so a
// new permutation leaves them valid.
const std::vector<TSortedRowsModel::Key> &TSortedRowsModel::Keys(int column) const
{
    ColumnKeys &entry = columns[static_cast<size_t>(column)];
    if (entry.valid)
        return entry.keys;
    const QAbstractItemModel *from = sourceModel();
    const int rows = from->rowCount();
    entry.keys.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const QVariant value = from->index(r, column).data(sortRole);
        Key &key = entry.keys[static_cast<size_t>(r)];
        // The value's type picks the variant's alternative, and KeyLess() compares kinds before
        // values. Signed and unsigned integers stay apart, so neither wraps on conversion.
        switch (value.userType()) {
        case QMetaType::UnknownType:
            key = std::monostate();
            break;
        case QMetaType::ULongLong:
        case QMetaType::UInt:
            key = value.toULongLong();
            break;
        case QMetaType::LongLong:
        case QMetaType::Int:
            key = value.toLongLong();
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            key = value.toDouble();
            break;
        case QMetaType::QByteArray:
            key = value.toByteArray();
            break;
        default:
            key = value.toString();
            break;
        }
    }
    entry.valid = true;
    return entry.keys;
}

namespace {

// The order QSortFilterProxyModel gives its sort role's values: no value last,
// numbers and bytes by value, texts case-sensitively by their UTF-16 units.
template <class Key>
bool KeyLess(const Key &left, const Key &right)
{
    // A missing value is not less than anything, not even another missing one; std::stable_sort
    // needs such a strict order.
    if (std::holds_alternative<std::monostate>(left))
        return false;
    if (std::holds_alternative<std::monostate>(right))
        return true;
    // Different kinds rank by their place in the variant, whatever their values: an unsigned 900
    // comes before a signed 5, and a number before a text.
    if (left.index() != right.index())
        return left.index() < right.index();
    return std::visit(
        [&](const auto &a) {
            using T = std::decay_t<decltype(a)>;
            const T &b = std::get<T>(right);
            if constexpr (std::is_same_v<T, std::monostate>)
                return false;
            else if constexpr (std::is_same_v<T, QString>)
                return QString::compare(a, b, Qt::CaseSensitive) < 0;
            else
                return a < b;
        },
        left);
}

} // namespace

// Works on source row numbers, so the comparisons index the keys directly. Rows with equal keys
// keep the order they had on entry: after sorting by one column and then another, the first still
// breaks ties.
bool TSortedRowsModel::Order(std::vector<int> &rows) const
{
    if (sortColumn < 0 || sortColumn >= static_cast<int>(columns.size()))
        return false;
    const std::vector<Key> &keys = Keys(sortColumn);
    const std::vector<int> before = rows;
    if (sortOrder == Qt::AscendingOrder)
        std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
            return KeyLess(keys[static_cast<size_t>(a)], keys[static_cast<size_t>(b)]);
        });
    else
        std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
            // Swapping the arguments, rather than reversing an ascending result, keeps equal rows
            // in their order. It also puts rows without a key first.
            return KeyLess(keys[static_cast<size_t>(b)], keys[static_cast<size_t>(a)]);
        });
    return rows != before;
}

// Installs a permutation and derives its inverse: with sourceOfRow 2, 0, 1 the loop writes
// rowOfSource 1, 2, 0. The argument must hold each source row once, or the inverse would keep
// stale numbers.
void TSortedRowsModel::Apply(std::vector<int> rows)
{
    sourceOfRow = std::move(rows);
    rowOfSource.resize(sourceOfRow.size());
    for (size_t row = 0; row < sourceOfRow.size(); ++row)
        rowOfSource[static_cast<size_t>(sourceOfRow[row])] = static_cast<int>(row);
}

void TSortedRowsModel::sort(int column, Qt::SortOrder order)
{
    // Kept even when no row moves, since later changes of the source sort by them.
    sortColumn = column;
    sortOrder = order;
    std::vector<int> rows = sourceOfRow;
    if (!Order(rows))
        return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The selection and the current cell stay on their rows.
    const QModelIndexList before = persistentIndexList();
    // Persistent indexes are noted as source rows before Apply() overwrites the map, then looked
    // up in the new one. With rows 2, 0, 1 becoming 0, 1, 2, an index on shown row 0 is remembered
    // as source row 2 and moves to shown row 2.
    std::vector<std::pair<int, int>> sources;
    sources.reserve(static_cast<size_t>(before.size()));
    for (const QModelIndex &index : before)
        sources.emplace_back(sourceOfRow[static_cast<size_t>(index.row())], index.column());
    Apply(std::move(rows));
    QModelIndexList after;
    after.reserve(before.size());
    for (const auto &[source, column] : sources)
        after << createIndex(rowOfSource[static_cast<size_t>(source)], column);
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TSortedRowsModel::Invalidate(int first, int last)
{
    for (int column = std::max(0, first); column <= last && column < static_cast<int>(columns.size()); ++column)
        columns[static_cast<size_t>(column)].valid = false;
}

void TSortedRowsModel::sourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                                         const QList<int> &roles)
{
    if (!topLeft.isValid() || !bottomRight.isValid())
        return;
    // Must come before the sort below, which would otherwise reuse the old keys. With dynamic
    // sorting off, the next sort() reads them afresh.
    Invalidate(topLeft.column(), bottomRight.column());
    // A change that names its roles and not the sort's leaves the order.
    const bool keysChanged = roles.isEmpty() || roles.contains(sortRole);
    if (dynamic && keysChanged && sortColumn >= topLeft.column() && sortColumn <= bottomRight.column())
        sort(sortColumn, sortOrder);
    if (topLeft.row() == bottomRight.row()) {
        // Looked up after the possible sort, so the signal names the row's new place.
        const int row = rowOfSource[static_cast<size_t>(topLeft.row())];
        emit dataChanged(index(row, topLeft.column()), index(row, bottomRight.column()), roles);
    } else {
        // The changed rows are scattered over the sorted view: tell it the whole span of columns.
        emit dataChanged(index(0, topLeft.column()), index(rowCount() - 1, bottomRight.column()), roles);
    }
}

// The flag pairs the source's signals: a second announcement inside a running reset is ignored, as
// is an end without a beginning, so beginResetModel() and endResetModel() stay balanced.
void TSortedRowsModel::sourceAboutToChangeRows()
{
    if (resetting)
        return;
    resetting = true;
    beginResetModel();
}

void TSortedRowsModel::sourceChangedRows()
{
    if (!resetting)
        return;
    // The row count may differ, so the old permutation cannot be reused. Sorting restarts from
    // source order, and ties fall in that order.
    Identity();
    std::vector<int> rows = sourceOfRow;
    if (Order(rows))
        Apply(std::move(rows));
    resetting = false;
    endResetModel();
}

int TSortedRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(sourceOfRow.size());
}

int TSortedRowsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() || !sourceModel() ? 0 : sourceModel()->columnCount();
}

QModelIndex TSortedRowsModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex TSortedRowsModel::parent(const QModelIndex &) const
{
    return {};
}

QModelIndex TSortedRowsModel::sibling(int row, int column, const QModelIndex &) const
{
    return index(row, column);
}

QModelIndex TSortedRowsModel::mapToSource(const QModelIndex &proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel() || proxyIndex.row() >= rowCount())
        return {};
    return sourceModel()->index(sourceOfRow[static_cast<size_t>(proxyIndex.row())], proxyIndex.column());
}

QModelIndex TSortedRowsModel::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid() || sourceIndex.row() >= static_cast<int>(rowOfSource.size()))
        return {};
    return index(rowOfSource[static_cast<size_t>(sourceIndex.row())], sourceIndex.column());
}
