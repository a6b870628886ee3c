#include "FormMemberships.h"

#include <algorithm>

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

// The rows as the view shows them; the line column sorts as a number.
class TMembershipModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Columns added later go after the first five, so that copied rows keep
    // their first fields where they were.
    enum Column { Line, Group, Interface, State, Version, Family, Source, Label, ColumnCount };

    void SetRows(std::vector<MembershipRow> next)
    {
        // The same entries with new states: a change, not a reset, so that
        // the selection and the scroll position survive the refresh.
        if (!rows.empty() && next.size() == rows.size()) {
            rows = std::move(next);
            emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
            return;
        }
        beginResetModel();
        rows = std::move(next);
        endResetModel();
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }

    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : ColumnCount; }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::UserRole))
            return {};
        const MembershipRow &row = rows[static_cast<size_t>(index.row())];
        switch (index.column()) {
        case Line:
            return role == Qt::UserRole ? QVariant(qulonglong(row.line)) : QVariant(QString::number(row.line));
        case Group:
            return QString::fromLocal8Bit(row.group.c_str());
        case Interface:
            return QString::fromLocal8Bit(row.interface.c_str());
        case State:
            return QString::fromUtf8(row.state.c_str());
        case Version:
            return QString::fromLatin1(row.version.c_str());
        case Family:
            return QString::fromLatin1(row.family.c_str());
        case Source:
            return QString::fromLatin1(row.source.c_str());
        case Label:
            return QString::fromLocal8Bit(row.label.c_str());
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return QAbstractTableModel::headerData(section, orientation, role);
        static const char *const names[] = {"Line", "Group", "Interface", "State", "IGMP", "Family", "Source", "Label"};
        return section >= 0 && section < ColumnCount ? QString(names[section]) : QVariant();
    }

private:
    std::vector<MembershipRow> rows;
};

TfrmMemberships::TfrmMemberships(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , model(new TMembershipModel(this))
    , proxy(new QSortFilterProxyModel(this))
    , gridMemberships(new QTableView(this))
    , actCopy(new QAction("&Copy", this))
    , tmrRefresh(new QTimer(this))
{
    setObjectName("frmMemberships");
    setWindowTitle("Memberships");
    gridMemberships->setObjectName("gridMemberships");
    actCopy->setObjectName("actCopy");
    tmrRefresh->setObjectName("tmrRefresh");

    proxy->setSourceModel(model);
    proxy->setSortRole(Qt::UserRole);
    gridMemberships->setModel(proxy);
    gridMemberships->setSortingEnabled(true);
    gridMemberships->sortByColumn(TMembershipModel::Line, Qt::AscendingOrder);
    gridMemberships->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridMemberships->setSelectionMode(QAbstractItemView::ExtendedSelection);
    gridMemberships->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridMemberships->setWordWrap(false);
    // Fixed row heights and no content-sized columns keep 20,000 rows quick.
    gridMemberships->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    gridMemberships->verticalHeader()->hide();
    gridMemberships->horizontalHeader()->setStretchLastSection(false);
    gridMemberships->horizontalHeader()->setSectionResizeMode(TMembershipModel::State, QHeaderView::Stretch);
    gridMemberships->setContextMenuPolicy(Qt::ActionsContextMenu);

    actCopy->setShortcut(QKeySequence::Copy);
    actCopy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    gridMemberships->addAction(actCopy);
    connect(actCopy, &QAction::triggered, this, &TfrmMemberships::actCopyExecute);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(gridMemberships);
    resize(880, 400);

    tmrRefresh->setInterval(RefreshInterval);
    connect(tmrRefresh, &QTimer::timeout, this, [this] {
        if (refresh)
            refresh();
    });
}

TfrmMemberships::~TfrmMemberships() = default;

void TfrmMemberships::SetRows(std::vector<MembershipRow> rows)
{
    model->SetRows(std::move(rows));
}

QString TfrmMemberships::SelectedText() const
{
    QList<int> selected;
    for (const QModelIndex &index : gridMemberships->selectionModel()->selectedRows())
        selected << index.row();
    std::sort(selected.begin(), selected.end());
    QStringList lines;
    for (const int row : selected) {
        QStringList cells;
        for (int column = 0; column < proxy->columnCount(); ++column)
            cells << proxy->index(row, column).data(Qt::DisplayRole).toString();
        lines << cells.join('\t');
    }
    return lines.isEmpty() ? QString() : lines.join('\n') + '\n';
}

void TfrmMemberships::actCopyExecute()
{
    const QString text = SelectedText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void TfrmMemberships::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (refresh)
        refresh();
    tmrRefresh->start();
}

void TfrmMemberships::hideEvent(QHideEvent *event)
{
    tmrRefresh->stop();
    QWidget::hideEvent(event);
}
