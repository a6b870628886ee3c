/*
 * Shows membership rows in a table window and keeps them fresh while it is open. Rows enter
 * through SetRows into TMembershipModel, pass through the traffic columns and then the sorting
 * proxy, and from there reach the table view. Copying and diagnosing read from the proxy, so they
 * follow the order on screen. Showing the window fits its width once, asks for rows and starts the
 * timer; hiding it stops the timer. The model answers with display text, or with a sort key under
 * Qt::UserRole, which the proxy orders by.
 */
#include "FormMemberships.h"

#include <algorithm>

#include <arpa/inet.h>

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "SortedRowsModel.h"
#include "TrafficColumns.h"

// The rows as the view shows them; the line column sorts as a number.
class TMembershipModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Columns added later go after the first five, so that copied rows keep
    // their first fields where they were.
    enum Column { Line, Group, Interface, State, Version, Family, Source, Label, ColumnCount };
    // A row's key for the traffic columns, made once per row and kept while
    // its group, source and interface stay: refreshes come every few seconds.
    static constexpr int TrafficKeyRole = Qt::UserRole + 1;

    void SetRows(std::vector<MembershipRow> next)
    {
        // The keys are settled before rows is replaced, because the comparison needs the old rows.
        // Entries are compared at the same position, so a row that has moved normally gets its key
        // made anew.
        std::vector<QByteArray> nextKeys(next.size());
        for (size_t i = 0; i < next.size(); ++i) {
            const MembershipRow &row = next[i];
            if (i < rows.size() && rows[i].group == row.group && rows[i].source == row.source
                && rows[i].interface == row.interface)
                nextKeys[i] = keys[i];
            else
                nextKeys[i] = QByteArray::fromStdString(TTrafficColumns::Key(row.group, row.source, row.interface));
        }
        // The same entries with new states: a change, not a reset, so that
        // the selection and the scroll position survive the refresh.
        if (!rows.empty() && next.size() == rows.size()) {
            rows = std::move(next);
            keys = std::move(nextKeys);
            // Sent after both vectors are in place, because listeners may call data() at once. An
            // empty table takes the reset below instead, as it has no last row to name here.
            emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
            return;
        }
        beginResetModel();
        rows = std::move(next);
        keys = std::move(nextKeys);
        endResetModel();
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }

    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : ColumnCount; }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // Answered alike for each column, ahead of the check below that turns away roles other
        // than display and sorting.
        if (index.isValid() && role == TrafficKeyRole)
            return keys[static_cast<size_t>(index.row())];
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::UserRole))
            return {};
        const MembershipRow &row = rows[static_cast<size_t>(index.row())];
        // Columns without a sort key of their own return the same text for both roles.
        const bool sortKey = role == Qt::UserRole;
        switch (index.column()) {
        case Line:
            return sortKey ? QVariant(qulonglong(row.line)) : QVariant(QString::number(row.line));
        case Group:
            return sortKey ? QVariant(TfrmMemberships::AddressSortKey(row.group))
                           : QVariant(QString::fromLocal8Bit(row.group.c_str()));
        case Interface:
            return QString::fromLocal8Bit(row.interface.c_str());
        case State:
            return QString::fromUtf8(row.state.c_str());
        case Version:
            return QString::fromLatin1(row.version.c_str());
        case Family:
            return QString::fromLatin1(row.family.c_str());
        case Source:
            return sortKey ? QVariant(TfrmMemberships::AddressSortKey(row.source))
                           : QVariant(QString::fromLatin1(row.source.c_str()));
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
        // The names stand in the order of enum Column; a column added there needs its name at the
        // same place here.
        static const char *const names[] = {"Line", "Group", "Interface", "State", "IGMP", "Family", "Source", "Label"};
        return section >= 0 && section < ColumnCount ? QString(names[section]) : QVariant();
    }

private:
    std::vector<MembershipRow> rows;
    // keys[i] belongs to rows[i]. The two are replaced together, and data() indexes both with the
    // same row number.
    std::vector<QByteArray> keys;
};

// Shows a cell's whole text as its tool tip when the column cuts it.
class TCutTextTipDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Compares the width the text needs with the cell's present width on each hover, so it follows
    // column resizing without keeping any state.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override
    {
        if (event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString text = index.data(Qt::DisplayRole).toString();
        if (!text.isEmpty() && sizeHint(option, index).width() > option.rect.width()) {
            // Passing the cell's rectangle makes the tip vanish once the pointer leaves the cell.
            QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
        } else {
            // Takes away a tip still showing from another cell when this text fits or is empty.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
};

QByteArray TfrmMemberships::AddressSortKey(const std::string &text)
{
    // Sixteen bytes hold the larger of the two address kinds; the IPv4 case fills just the first
    // four.
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return QByteArray(1, '\x04') + QByteArray(reinterpret_cast<const char *>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return QByteArray(1, '\x06') + QByteArray(reinterpret_cast<const char *>(bytes), 16);
    return QByteArray(1, '\x7f') + QByteArray::fromStdString(text);
}

TfrmMemberships::TfrmMemberships(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , model(new TMembershipModel(this))
    , proxy(new TSortedRowsModel(this))
    , gridMemberships(new QTableView(this))
    , actCopy(new QAction("&Copy", this))
    , tmrRefresh(new QTimer(this))
    , traffic(new TTrafficColumns({TMembershipModel::Group, TMembershipModel::Interface, TMembershipModel::Source,
                                   TMembershipModel::TrafficKeyRole},
                                  this))
    , lblQueriers(new QLabel(this))
    , actDiagnose(new QAction("&Diagnose", this))
{
    setObjectName("frmMemberships");
    setWindowTitle("Memberships");
    gridMemberships->setObjectName("gridMemberships");
    actCopy->setObjectName("actCopy");
    tmrRefresh->setObjectName("tmrRefresh");

    // The chain is built from the data outwards, and the sort role is set before anything sorts,
    // so the first sort already compares keys and not display text.
    traffic->setSourceModel(model);
    proxy->setSourceModel(traffic);
    proxy->SetSortRole(Qt::UserRole);
    gridMemberships->setModel(proxy);
    gridMemberships->setSortingEnabled(true);
    traffic->FollowSorting(proxy, gridMemberships->horizontalHeader());
    // Enabling sorting sorts at once by whatever the header's indicator holds, so the starting
    // order is set explicitly afterwards.
    gridMemberships->sortByColumn(TMembershipModel::Line, Qt::AscendingOrder);
    gridMemberships->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridMemberships->setSelectionMode(QAbstractItemView::ExtendedSelection);
    gridMemberships->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridMemberships->setWordWrap(false);
    // Fixed row heights and no content-sized columns keep 20,000 rows quick.
    gridMemberships->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The style's height for one line of text, not the header's roomier default.
    QStyleOptionViewItem sample;
    sample.initFrom(gridMemberships);
    sample.text = "0";
    // Without this flag the style would not count the text when it measures the item.
    sample.features = QStyleOptionViewItem::HasDisplay;
    const int rowHeight = style()->sizeFromContents(QStyle::CT_ItemViewItem, &sample, QSize(), gridMemberships).height();
    // The header's own minimum could otherwise keep rows taller than the height set next.
    gridMemberships->verticalHeader()->setMinimumSectionSize(1);
    // The font sets a floor under the style's answer: with a font height of 16 and a style height
    // of 17, rows become 20 high.
    gridMemberships->verticalHeader()->setDefaultSectionSize(std::max(rowHeight, fontMetrics().height() + 4));
    // The view does not take ownership of a delegate, so the grid is also made its parent.
    gridMemberships->setItemDelegate(new TCutTextTipDelegate(gridMemberships));
    gridMemberships->setAccessibleName("Memberships");
    gridMemberships->verticalHeader()->hide();
    gridMemberships->horizontalHeader()->setStretchLastSection(false);
    // State takes the width left over by the other columns, which is why stretching the last
    // section is turned off.
    gridMemberships->horizontalHeader()->setSectionResizeMode(TMembershipModel::State, QHeaderView::Stretch);
    // The grid's context menu is made of the actions added to it, so each addAction below supplies
    // both a menu entry and a working shortcut.
    gridMemberships->setContextMenuPolicy(Qt::ActionsContextMenu);

    actCopy->setShortcut(QKeySequence::Copy);
    // Limited to the grid and its children, so Ctrl+C in the querier label still copies the text
    // selected there.
    actCopy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    gridMemberships->addAction(actCopy);
    connect(actCopy, &QAction::triggered, this, &TfrmMemberships::actCopyExecute);
    lblQueriers->setObjectName("lblQueriers");
    lblQueriers->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblQueriers->hide();
    actDiagnose->setObjectName("actDiagnose");
    actDiagnose->setShortcut(Qt::CTRL | Qt::Key_D);
    actDiagnose->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    gridMemberships->addAction(actDiagnose);
    connect(actDiagnose, &QAction::triggered, this, &TfrmMemberships::actDiagnoseExecute);

    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto *closeKey = new QShortcut(keys, this);
        closeKey->setContext(Qt::WindowShortcut);
        connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    }

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(gridMemberships);
    layout->addWidget(lblQueriers);
    resize(880, 400);
    // The traffic columns come and go with the observing helper.
    connect(gridMemberships->horizontalHeader(), &QHeaderView::sectionCountChanged, this, [this] {
        // Before the first show there is nothing to do here, as showEvent does the first fit.
        if (isVisible())
            FitColumns();
    });

    // Only the interval is set here; showEvent starts the timer.
    tmrRefresh->setInterval(RefreshInterval);
    connect(tmrRefresh, &QTimer::timeout, this, [this] {
        // Calling an empty std::function throws, so an owner that sets no callback just gets no
        // refresh.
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
    // selectedRows reports rows whose every cell is selected, which the SelectRows behaviour
    // provides.
    for (const QModelIndex &index : gridMemberships->selectionModel()->selectedRows())
        selected << index.row();
    // The selection lists rows in the order they were picked; sorting restores the order on
    // screen.
    std::sort(selected.begin(), selected.end());
    QStringList lines;
    for (const int row : selected) {
        QStringList cells;
        // The proxy's count includes traffic columns present at the moment, so their cells are
        // copied after the model's own.
        for (int column = 0; column < proxy->columnCount(); ++column)
            cells << proxy->index(row, column).data(Qt::DisplayRole).toString();
        lines << cells.join('\t');
    }
    return lines.isEmpty() ? QString() : lines.join('\n') + '\n';
}

void TfrmMemberships::actCopyExecute()
{
    const QString text = SelectedText();
    // With nothing selected the clipboard keeps what it had.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void TfrmMemberships::FitColumns()
{
    const QHeaderView *header = gridMemberships->horizontalHeader();
    int columns = 0;
    for (int i = 0; i < header->count(); ++i) {
        if (header->isSectionHidden(i))
            continue;
        // A stretched column's size is whatever room is left; its text decides.
        columns += header->sectionResizeMode(i) == QHeaderView::Stretch
            ? std::max(header->defaultSectionSize(), header->sectionSizeHint(i))
            : header->sectionSize(i);
    }
    const QScrollBar *vertical = gridMemberships->verticalScrollBar();
    // Everything in the window's width that is not table cells: margins, frames and the scroll
    // bar. A hidden scroll bar is added, so that its later appearance covers no column. With a
    // window of 880, a viewport of 850 and a hidden bar of 15 this gives 45, so columns of 1000
    // ask for a width of 1045.
    const int around = width() - gridMemberships->viewport()->width() + (vertical->isVisible() ? 0 : vertical->sizeHint().width());
    // Within the screen's work area, the window's frame included; never narrower than it is.
    const int room = screen() ? screen()->availableGeometry().width() - (frameGeometry().width() - width()) : width();
    const int wanted = std::min(columns + around, room);
    // Only ever widens; a window already wide enough keeps its size.
    if (wanted > width())
        resize(wanted, height());
}

void TfrmMemberships::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!fitted) {
        fitted = true;
        FitColumns();
    }
    // Asked for directly, since the timer's first tick comes a full interval later.
    if (refresh)
        refresh();
    tmrRefresh->start();
}

void TfrmMemberships::hideEvent(QHideEvent *event)
{
    // Without this the timer would go on asking for rows while the window is hidden.
    tmrRefresh->stop();
    QWidget::hideEvent(event);
}

void TfrmMemberships::SetQueriers(const QString &lines)
{
    lblQueriers->setText(lines);
    // An empty text hides the label, which gives its space back to the table.
    lblQueriers->setVisible(!lines.isEmpty());
}

void TfrmMemberships::actDiagnoseExecute()
{
    const QModelIndex current = gridMemberships->currentIndex();
    // Works on the current cell's row, not on the whole selection, and does nothing without a
    // current cell or a callback.
    if (!current.isValid() || !diagnose)
        return;
    const QString group = proxy->index(current.row(), TMembershipModel::Group).data().toString();
    const QString source = proxy->index(current.row(), TMembershipModel::Source).data().toString();
    diagnose((source.isEmpty() ? group : source + '@' + group).toLocal8Bit().toStdString());
}
