/*
 * Shows the joined groups in a table window and judges the health of each row. Rows handed to
 * SetRows go into a plain table model; above it sit the traffic columns, the row health, the
 * sorting and the text filter, and the view reads the last of these. Health is worked out on
 * demand from a row's own state, its last packet, its loss and the clock, so a filter pass first
 * fixes one time for its rows. While the window is shown, a timer calls the refresh callback,
 * which is expected to bring new rows. Row numbers belong to a layer: health, traffic and filter
 * texts use those of the lowest model, while the view's numbers must be mapped back first.
 */
#include "FormMemberships.h"

#include <algorithm>

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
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

#include "FilteredRowsModel.h"
#include "QuerierSockets.h"
#include "RowHealthModel.h"
#include "SortedRowsModel.h"
#include "TrafficColumns.h"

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
            // Only the row count decides between change and reset. The check for an empty list
            // above also keeps the last index below from being row -1.
            rows = std::move(next);
            emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
            return;
        }
        // A first fill or another count, such as 3 rows becoming 4, resets the model, so views
        // drop their selection and indexes.
        beginResetModel();
        rows = std::move(next);
        endResetModel();
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        // A valid parent is a cell, and cells of a table have no children.
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }

    // These three accessors do not check the row. It must be one of this model's own rows, from 0
    // to rowCount() - 1, not a row of the sorted or filtered view.
    RowHealth Base(int row) const { return rows[static_cast<size_t>(row)].base; }
    std::optional<double> Loss(int row) const { return rows[static_cast<size_t>(row)].lossPercent; }
    const MembershipRow &At(int row) const { return rows[static_cast<size_t>(row)]; }

    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : ColumnCount; }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // The loss belongs to the row, so the column does not matter here. An invalid variant says
        // that there is no figure, which differs from a loss of 0.
        if (index.isValid() && role == TRowHealthModel::LossRole) {
            const auto &loss = rows[static_cast<size_t>(index.row())].lossPercent;
            return loss ? QVariant(*loss) : QVariant();
        }
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::UserRole))
            return {};
        const MembershipRow &row = rows[static_cast<size_t>(index.row())];
        // The user role carries the key to sort by, the display role the text to show. Columns
        // without a key of their own give the same text for both.
        const bool sortKey = role == Qt::UserRole;
        switch (index.column()) {
        case Line:
            // As a number 9 sorts before 10; as text "10" would come first.
            return sortKey ? QVariant(qulonglong(row.line)) : QVariant(QString::number(row.line));
        case Group:
            return sortKey ? QVariant(TfrmMemberships::AddressSortKey(row.groupAddress, row.group))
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
            return sortKey ? QVariant(TfrmMemberships::AddressSortKey(row.sourceAddress, row.source))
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
        // The order must follow the Column enum. ColumnLayout stores these texts as the columns'
        // names, so a renamed header no longer matches its stored width and place.
        static const char *const names[] = {"Line", "Group", "Interface", "State", "IGMP", "Family", "Source", "Label"};
        return section >= 0 && section < ColumnCount ? QString(names[section]) : QVariant();
    }

private:
    std::vector<MembershipRow> rows;
};

// Shows a cell's whole text as its tool tip when the column cuts it.
class TCutTextTipDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override
    {
        if (event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString text = index.data(Qt::DisplayRole).toString();
        // The size hint is the room the whole text would take, compared with the cell as it is
        // drawn now; a cell that shows everything gets no tip.
        if (!text.isEmpty() && sizeHint(option, index).width() > option.rect.width()) {
            QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
        } else {
            // Takes away a tip that is still open from another cell.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
};

QByteArray TfrmMemberships::AddressSortKey(const GroupAddress &address, const std::string &text)
{
    // Network order: the bytes compare as the numbers do.
    if (address.family == AF_INET)
        return QByteArray(1, '\x04') + QByteArray(reinterpret_cast<const char *>(&address.v4), 4);
    if (address.family == AF_INET6)
        return QByteArray(1, '\x06') + QByteArray(reinterpret_cast<const char *>(&address.v6), 16);
    return QByteArray(1, '\x7f') + QByteArray::fromStdString(text);
}

TfrmMemberships::TfrmMemberships(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , model(new TMembershipModel(this))
    , health(new TRowHealthModel(TMembershipModel::State, [this](int row) { return HealthOfRow(row); }, this))
    , proxy(new TSortedRowsModel(this))
    , filter(new TFilteredRowsModel(this))
    , gridMemberships(new QTableView(this))
    , actCopy(new QAction("&Copy", this))
    , tmrRefresh(new QTimer(this))
    , traffic(new TTrafficColumns(
          [this](int row) {
              // The traffic columns sit directly on the model, so their row number is the model's
              // and needs no mapping.
              const MembershipRow &entry = model->At(row);
              // SummaryOf builds its keys from the same three parts. Both must name an entry
              // alike, or the table and the summary would look at different traffic.
              return CObserveClient::TrafficKey{entry.interface, entry.groupAddress, entry.sourceAddress};
          },
          this))
    , lblQueriers(new QLabel(this))
    , actDiagnose(new QAction("&Diagnose", this))
    , edFilter(new QLineEdit(this))
    , chbAttention(new QCheckBox("Only rows that need &attention", this))
    , lblRowCount(new QLabel(this))
    , pnlPermission(new QWidget(this))
    , lblPermission(new QLabel(pnlPermission))
    , btnCopyCommand(new QPushButton("C&opy command", pnlPermission))
    , clockNs(&WallClockNs)
{
    setObjectName("frmMemberships");
    setWindowTitle("Memberships");
    gridMemberships->setObjectName("gridMemberships");
    actCopy->setObjectName("actCopy");
    tmrRefresh->setObjectName("tmrRefresh");
    edFilter->setObjectName("edFilter");
    chbAttention->setObjectName("chbAttention");
    lblRowCount->setObjectName("lblRowCount");
    pnlPermission->setObjectName("pnlPermission");
    lblPermission->setObjectName("lblPermission");
    btnCopyCommand->setObjectName("btnCopyCommand");

    // The chain is built from the bottom up. Matches and actDiagnoseExecute map back through the
    // filter and the sorting only and use the result as a row of the lowest model, so the traffic
    // and health layers must keep the row numbers as they are.
    traffic->setSourceModel(model);
    health->setSourceModel(traffic);
    proxy->setSourceModel(health);
    // Sorting compares the keys that the model gives for the user role, not the texts shown.
    proxy->SetSortRole(Qt::UserRole);
    filter->setSourceModel(proxy);
    gridMemberships->setModel(filter);
    gridMemberships->setSortingEnabled(true);
    traffic->FollowSorting(proxy, gridMemberships->horizontalHeader());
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
    sample.features = QStyleOptionViewItem::HasDisplay;
    const int rowHeight = style()->sizeFromContents(QStyle::CT_ItemViewItem, &sample, QSize(), gridMemberships).height();
    // A default size below the header's minimum would be raised to it, so the minimum has to go
    // down first.
    gridMemberships->verticalHeader()->setMinimumSectionSize(1);
    // The font's height plus 4 is the floor if the style answers with less.
    gridMemberships->verticalHeader()->setDefaultSectionSize(std::max(rowHeight, fontMetrics().height() + 4));
    gridMemberships->setItemDelegate(new TCutTextTipDelegate(gridMemberships));
    gridMemberships->setAccessibleName("Memberships");
    gridMemberships->verticalHeader()->hide();
    gridMemberships->horizontalHeader()->setStretchLastSection(false);
    gridMemberships->horizontalHeader()->setSectionsMovable(true);
    // Room to spare goes to the label, the one column whose text is the user's own.
    gridMemberships->horizontalHeader()->setSectionResizeMode(TMembershipModel::Label, QHeaderView::Stretch);
    // The context menu is made of the actions added to the table, in the order they are added.
    gridMemberships->setContextMenuPolicy(Qt::ActionsContextMenu);

    actCopy->setShortcut(QKeySequence::Copy);
    // The shortcut works only with the focus in the table, so Ctrl+C in the filter field still
    // copies that field's text.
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
    // Shift+F10 and the Menu key open the context menu at the current row.
    for (const QKeySequence &keys : {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        auto *menuKey = new QShortcut(keys, gridMemberships);
        menuKey->setContext(Qt::WidgetShortcut);
        connect(menuKey, &QShortcut::activated, this, [this] {
            const QRect cell = gridMemberships->visualRect(gridMemberships->currentIndex());
            // Without a current cell the rectangle is not valid, and the menu opens at the table's
            // top left corner.
            const QPoint at = cell.isValid() ? cell.center() : QPoint(0, 0);
            QMenu::exec(gridMemberships->actions(), gridMemberships->viewport()->mapToGlobal(at), nullptr,
                        gridMemberships);
        });
    }

    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto *closeKey = new QShortcut(keys, this);
        closeKey->setContext(Qt::WindowShortcut);
        connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    }

    // The filter above the table; Ctrl+F goes to it from anywhere in the window.
    edFilter->setPlaceholderText("Filter by address, label, interface or state");
    edFilter->setAccessibleName("Filter");
    edFilter->setClearButtonEnabled(true);
    auto *findKey = new QShortcut(QKeySequence::Find, this);
    findKey->setContext(Qt::WindowShortcut);
    connect(findKey, &QShortcut::activated, this, [this] {
        edFilter->setFocus(Qt::ShortcutFocusReason);
        // With the old text selected, typing replaces it at once.
        edFilter->selectAll();
    });
    // Text and check box share one slot without arguments; it reads both controls itself, so
    // either change applies the two together.
    connect(edFilter, &QLineEdit::textChanged, this, &TfrmMemberships::edFilterChange);
    connect(chbAttention, &QCheckBox::toggled, this, &TfrmMemberships::edFilterChange);
    auto *lblFilter = new QLabel("&Filter:", this);
    lblFilter->setObjectName("lblFilter");
    lblFilter->setBuddy(edFilter);
    auto *filterRow = new QHBoxLayout;
    filterRow->addWidget(lblFilter);
    filterRow->addWidget(edFilter, 1);
    filterRow->addWidget(chbAttention);
    filterRow->addWidget(lblRowCount);

    // Without the permission to watch the wire the traffic columns stay
    // empty; the bar says so once, with the command that gives it.
    lblPermission->setText(QString("The traffic columns need the permission to watch packets: %1, then log in again.")
                               .arg(CObserveClient::PermissionCommand));
    lblPermission->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connect(btnCopyCommand, &QPushButton::clicked, this, &TfrmMemberships::btnCopyCommandClick);
    auto *permissionRow = new QHBoxLayout(pnlPermission);
    permissionRow->setContentsMargins(0, 0, 0, 0);
    permissionRow->addWidget(lblPermission, 1);
    permissionRow->addWidget(btnCopyCommand);
    pnlPermission->hide();

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(filterRow);
    layout->addWidget(pnlPermission);
    layout->addWidget(gridMemberships);
    layout->addWidget(lblQueriers);
    resize(880, 400);
    // The traffic columns come and go with the observing helper.
    connect(gridMemberships->horizontalHeader(), &QHeaderView::sectionCountChanged, this, [this] {
        // The order counts: sizing overwrites the widths, the stored ones then go over it, and the
        // window is fitted last to the final widths. Before the first show only the stored layout
        // is applied, as showEvent does the sizing.
        if (isVisible())
            SizeColumns();
        // The stored widths over the sized ones.
        if (!pendingLayout.isEmpty())
            SetColumnLayout(pendingLayout);
        if (isVisible())
            FitColumns();
    });
    connect(traffic, &QAbstractItemModel::dataChanged, this, &TfrmMemberships::RefilterSoon);
    connect(filter, &QAbstractItemModel::modelReset, this, &TfrmMemberships::ShowRowCount);
    connect(filter, &QAbstractItemModel::layoutChanged, this, &TfrmMemberships::ShowRowCount);
    ShowRowCount();

    // Only the interval is set here; showEvent starts the timer and hideEvent stops it, so a
    // hidden window asks for no rows.
    tmrRefresh->setInterval(RefreshInterval);
    connect(tmrRefresh, &QTimer::timeout, this, [this] {
        if (refresh)
            refresh();
    });
}

TfrmMemberships::~TfrmMemberships() = default;

void TfrmMemberships::SetRows(std::vector<MembershipRow> rows)
{
    // The filter texts are indexed by the model's rows and would belong to the old ones. They go
    // before the model changes, so that a filter pass set off by its signals builds them from the
    // new rows.
    haystacks.clear();
    model->SetRows(std::move(rows));
    RefilterSoon();
}

void TfrmMemberships::SetClock(std::function<int64_t()> clock)
{
    // The copy comes before the move below. Window and traffic columns must share one clock, since
    // packet times are judged against this one.
    clockNs = clock;
    traffic->clockNs = std::move(clock);
}

RowHealth TfrmMemberships::HealthOfRow(int row) const
{
    return HealthAt(row, clockNs());
}

// Takes a row of the lowest model and the time as an argument, so that a pass over many rows
// judges them all at the same moment.
RowHealth TfrmMemberships::HealthAt(int row, int64_t nowNs) const
{
    // The presenter's figure where it has one, else the streams' loss of the last 10 s.
    std::optional<double> loss = model->Loss(row);
    // The test is for presence, not value: a given loss of 0 stays 0 and does not fall back to the
    // streams' figure.
    if (!loss)
        loss = traffic->RecentLossOf(row, nowNs);
    return HealthOf(model->Base(row), traffic->LastPacketOf(row), nowNs, loss);
}

TfrmMemberships::HealthSummary TfrmMemberships::Summary() const
{
    HealthSummary summary;
    const int rows = model->rowCount();
    // One look at the clock for all the rows.
    const int64_t now = clockNs();
    // Counts the model's rows, so the summary does not depend on the filter or the sorting.
    for (int row = 0; row < rows; ++row) {
        const MembershipRow &entry = model->At(row);
        summary.Add(HealthAt(row, now), entry.group, entry.source);
    }
    return summary;
}

// Sums up the health of a plan's states without going through the table's rows. The traffic entry
// found for each state is remembered between calls, as making a key means building an interface
// name and an address for every state.
TfrmMemberships::HealthSummary TfrmMemberships::SummaryOf(const JoinPlan &plan, const MembershipNames &names,
                                                          uint64_t joinCount) const
{
    const int64_t now = clockNs();
    // Without observed traffic the states alone decide, and the remembered slots stay untouched.
    if (!traffic->Observed())
        return SummarizeHealth(plan, {}, now);
    // Another list, other interface names or forgotten entries: every key
    // is made again; entries added since let the keys without one look again.
    const bool anew = stateSlots.size() != plan.states.size() || slotsJoin != joinCount
                   || slotsGeneration != traffic->SlotGeneration() || slotsDevices != names.devices.size();
    // Slot -1 means that no entry is known. The device value is a filler that makes the first
    // comparison below look the entry up.
    if (anew)
        stateSlots.assign(plan.states.size(), StateSlot{~0u, -1});
    // This and the test for a new list compare with the last call's values, so both must be worked
    // out before those are overwritten below.
    const bool grown = slotsEntries != traffic->Slots();
    slotsJoin = joinCount;
    slotsGeneration = traffic->SlotGeneration();
    slotsDevices = names.devices.size();
    slotsEntries = traffic->Slots();
    // Captures by reference and is valid only during this call; the index is that of a state in
    // the plan.
    const auto seen = [&](size_t i) {
        const GroupState &state = plan.states[i];
        StateSlot &cached = stateSlots[i];
        // A known slot is kept until its device changes. A missing one is looked up again only
        // when the number of entries has changed: going from 3 entries to 4 retries the states at
        // -1, and the next call, still with 4, leaves them alone.
        if (cached.device != state.device || (cached.slot < 0 && (grown || anew))) {
            const PlannedLine &line = plan.LineOf(state);
            cached.device = state.device;
            // No entry yet (no report so far): no key to make.
            cached.slot = traffic->Slots() == 0
                ? -1
                : traffic->SlotOf({InterfaceOf(state, names), plan.GroupOf(state),
                                   line.hasSource ? line.source : GroupAddress()});
        }
        // The slot can still be -1 here, so both calls have to accept it.
        return SeenTraffic{traffic->LastPacketOfSlot(cached.slot), traffic->RecentLossOfSlot(cached.slot, now)};
    };
    return SummarizeHealth(plan, seen, now);
}

void TfrmMemberships::ShowAttentionOnly(bool on)
{
    // A real change emits toggled, which applies the filter; setting the present value again does
    // nothing.
    chbAttention->setChecked(on);
}

void TfrmMemberships::SetPermissionNeeded(bool needed)
{
    pnlPermission->setVisible(needed);
}

void TfrmMemberships::btnCopyCommandClick()
{
    QApplication::clipboard()->setText(CObserveClient::PermissionCommand);
}

void TfrmMemberships::edFilterChange()
{
    ApplyFilter();
}

// Decides whether one row passes the filter. The row is the sorting layer's, and the terms must
// already be in lower case, as the texts they are compared with are.
bool TfrmMemberships::Matches(int sortedRow, const QStringList &terms, bool attentionOnly) const
{
    const int row = proxy->mapToSource(proxy->index(sortedRow, 0)).row();
    if (row < 0)
        return false;
    // Uses the time stored just before the pass, so that no row changes its state halfway through.
    const RowHealth state = HealthAt(row, filterNowNs);
    if (attentionOnly && !NeedsAttention(state))
        return false;
    if (terms.isEmpty())
        return true;
    if (haystacks.empty()) {
        const int rows = model->rowCount();
        haystacks.resize(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            const MembershipRow &entry = model->At(r);
            haystacks[static_cast<size_t>(r)] =
                QString::fromLocal8Bit((entry.group + '\n' + entry.label + '\n' + entry.interface + '\n'
                                        + entry.source + '\n' + entry.state)
                                           .c_str())
                    .toLower();
        }
    }
    const QString &text = haystacks[static_cast<size_t>(row)];
    // The health word is taken fresh and not kept with the texts, because it can change with time
    // while the rows stay the same.
    const QLatin1StringView word(HealthWord(state));
    // Every term must be found, each in the row's text or in its health word, so "eth0 239.1" asks
    // for both parts in whatever order.
    for (const QString &term : terms)
        if (!text.contains(term) && !word.contains(term))
            return false;
    return true;
}

void TfrmMemberships::ApplyFilter()
{
    const QString text = edFilter->text().trimmed().toLower();
    const bool attention = chbAttention->isChecked();
    // More letters typed look only at the rows still shown.
    const bool narrower = attention == lastAttention && text.contains(lastFilter) && filter->Filtering();
    // The comparison above needs the previous filter, so it is replaced only now. Going from "eth"
    // to "eth0" narrows; going back to "eth", or switching the check box, looks at all rows again.
    lastFilter = text;
    lastAttention = attention;
    if (text.isEmpty() && !attention) {
        // With nothing to filter by, no function is set at all instead of one that accepts every
        // row.
        filter->SetAccept({});
        return;
    }
    const QStringList terms = text.split(' ', Qt::SkipEmptyParts);
    // Must be set before the filter gets its function, since Matches reads it for each row.
    filterNowNs = clockNs();
    filter->SetAccept([this, terms, attention](int row) { return Matches(row, terms, attention); }, narrower);
}

void TfrmMemberships::RefilterSoon()
{
    // A row's state moves with its traffic and its refresh; one pass after a burst of them.
    if (refilterPending || !filter->Filtering())
        return;
    refilterPending = true;
    // Runs when control is back in the event loop, after the changes of the present burst. With
    // the window as its context the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the pass, so that a change arriving during it can ask for another.
        refilterPending = false;
        filterNowNs = clockNs();
        filter->Refilter();
    });
}

void TfrmMemberships::ShowRowCount()
{
    QLocale locale;
    // The C locale writes numbers without group separators; with this one 20000 reads "20,000".
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    const int rows = model->rowCount();
    QString text = locale.toString(rows) + (rows == 1 ? " row" : " rows");
    // The first number counts the model's rows, this one those that pass, as in "20,000 rows · 35
    // shown".
    if (filter->Filtering())
        text += " \u00b7 " + locale.toString(filter->rowCount()) + " shown";
    lblRowCount->setText(text);
}

QString TfrmMemberships::SelectedText() const
{
    QList<int> selected;
    for (const QModelIndex &index : gridMemberships->selectionModel()->selectedRows())
        selected << index.row();
    // The selection lists rows in no promised order; sorted, they are copied as they stand in the
    // table from top to bottom.
    std::sort(selected.begin(), selected.end());
    QStringList lines;
    for (const int row : selected) {
        QStringList cells;
        // Goes through the columns in the model's order, not the one the user dragged them into,
        // so each copied field keeps its position.
        for (int column = 0; column < filter->columnCount(); ++column)
            cells << filter->index(row, column).data(Qt::DisplayRole).toString();
        lines << cells.join('\t');
    }
    // Each line ends with a line break, the last one too. No selection gives an empty text, on
    // which actCopyExecute leaves the clipboard alone.
    return lines.isEmpty() ? QString() : lines.join('\n') + '\n';
}

void TfrmMemberships::actCopyExecute()
{
    const QString text = SelectedText();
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
    // The width of everything beside the cells. Room for a vertical scroll bar is added while it
    // is not shown, so that its coming does not cover the last column.
    const int around = width() - gridMemberships->viewport()->width() + (vertical->isVisible() ? 0 : vertical->sizeHint().width());
    // Within the screen's work area, the window's frame included; never narrower than it is.
    const int room = screen() ? screen()->availableGeometry().width() - (frameGeometry().width() - width()) : width();
    // Columns of 900 with 20 around them ask for 920, so a window of 880 grows to 920. Where only
    // 800 fit on the screen, the result is 800 and the window stays at 880.
    const int wanted = std::min(columns + around, room);
    if (wanted > width())
        resize(wanted, height());
}

void TfrmMemberships::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!fitted) {
        // Set before the stored layout is applied, because SetColumnLayout lets go of that layout
        // only once this is true. Later shows skip the block and keep the widths the user has set.
        fitted = true;
        SizeColumns();
        if (!pendingLayout.isEmpty())
            SetColumnLayout(pendingLayout);
        FitColumns();
    }
    // Asks for rows at once instead of leaving old ones on show for the timer's first interval.
    if (refresh)
        refresh();
    tmrRefresh->start();
}

void TfrmMemberships::hideEvent(QHideEvent *event)
{
    tmrRefresh->stop();
    QWidget::hideEvent(event);
}

void TfrmMemberships::SetQueriers(const QString &lines)
{
    lblQueriers->setText(lines);
    lblQueriers->setVisible(!lines.isEmpty());
}

void TfrmMemberships::actDiagnoseExecute()
{
    const QModelIndex current = gridMemberships->currentIndex();
    if (!current.isValid() || !diagnose)
        return;
    // The view's row is the filter's. It goes back through the filter and then the sorting to
    // reach the model's row.
    const int sorted = filter->mapToSource(current).row();
    const int row = proxy->mapToSource(proxy->index(sorted, 0)).row();
    if (row < 0)
        return;
    // The list line of the row's own addresses; a refused line as it stands.
    const MembershipRow &entry = model->At(row);
    if (entry.groupAddress.family == AF_UNSPEC)
        diagnose(entry.group);
    else if (entry.sourceAddress.family == AF_UNSPEC)
        diagnose(entry.groupAddress.ToString());
    else
        diagnose(entry.sourceAddress.ToString() + '@' + entry.groupAddress.ToString());
}

void TfrmMemberships::SizeColumns()
{
    // The header's text and the widest of the first rows, which at 65,536
    // rows is what a look at the top of the table shows; no content-sized
    // mode, which would measure every row.
    QHeaderView *header = gridMemberships->horizontalHeader();
    const QFontMetrics metrics = gridMemberships->fontMetrics();
    const int padding = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, gridMemberships) + 12;
    const int icon = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, gridMemberships) + 4;
    // With fewer rows, or none yet, the headers decide more of the widths or all of them.
    const int sampleRows = std::min(filter->rowCount(), 50);
    for (int column = 0; column < filter->columnCount(); ++column) {
        // A stretched column takes the room left over, so a width set here would not hold.
        if (header->sectionResizeMode(column) == QHeaderView::Stretch)
            continue;
        // The header's text, its sort mark and its margins.
        int width = header->fontMetrics().horizontalAdvance(filter->headerData(column, Qt::Horizontal).toString())
            + padding + header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header)
            + 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        for (int row = 0; row < sampleRows; ++row) {
            const QModelIndex index = filter->index(row, column);
            int cell = metrics.horizontalAdvance(index.data().toString()) + padding;
            if (!index.data(Qt::DecorationRole).isNull())
                cell += icon;
            width = std::max(width, cell);
        }
        // A time-like column shows its longest text whole, so that it does not change width with its values.
        if (column == traffic->FirstColumn() + TTrafficColumns::LastPacket && column < filter->columnCount())
            width = std::max(width, metrics.horizontalAdvance("23 h 59 min ago") + padding);
        // No column gets more than about 30 average characters; longer texts are cut and appear
        // whole in the tool tip.
        header->resizeSection(column, std::min(width, metrics.averageCharWidth() * 30));
    }
}

// Writes the columns from left to right as shown, each as its header text and width, such as
// "Group=120,Line=60". SetColumnLayout reads it back by these names, so a header text must not
// contain a comma.
QString TfrmMemberships::ColumnLayout() const
{
    const QHeaderView *header = gridMemberships->horizontalHeader();
    QStringList parts;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int column = header->logicalIndex(visual);
        parts << filter->headerData(column, Qt::Horizontal).toString() + '=' + QString::number(header->sectionSize(column));
    }
    return parts.join(',');
}

void TfrmMemberships::SetColumnLayout(const QString &layout)
{
    // Columns named that are not there now (the traffic columns without the
    // helper) are kept for when they come, and all of it for the first show,
    // which sizes the columns.
    pendingLayout = layout;
    QHeaderView *header = gridMemberships->horizontalHeader();
    int visual = 0;
    bool all = true;
    for (const QString &part : layout.split(',', Qt::SkipEmptyParts)) {
        // The last equals sign is the separator, so a name may hold one itself. A part without one
        // is taken whole as a name and sets only the column's place.
        const qsizetype equals = part.lastIndexOf('=');
        const QString name = part.left(equals);
        bool number = false;
        const int width = equals < 0 ? 0 : part.mid(equals + 1).toInt(&number);
        int column = -1;
        for (int c = 0; c < filter->columnCount(); ++c)
            if (filter->headerData(c, Qt::Horizontal).toString() == name)
                column = c;
        if (column < 0) {
            all = false;
            continue;
        }
        // The target place moves on only for columns that are there. From "Line=50,X=40,Group=90"
        // without a column X, Line goes to place 0 and Group to place 1, with no gap between them.
        header->moveSection(header->visualIndex(column), visual++);
        // A width that is zero, negative or not a number leaves the present one, and a stretched
        // column takes only its place. The cap keeps a wild stored value from making a huge
        // column.
        if (number && width > 0 && header->sectionResizeMode(column) != QHeaderView::Stretch)
            header->resizeSection(column, std::min(width, 4000));
    }
    // Kept until the shown window has had every column it names.
    if (all && fitted)
        pendingLayout.clear();
}
