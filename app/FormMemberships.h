#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "MembershipSession.h"
#include "RowHealth.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TFilteredRowsModel;
class TRowHealthModel;
class TTrafficColumns;
class QTableView;
class QTimer;
class TMembershipModel;
class TSortedRowsModel;

// Lists every entry of the group list with what the kernel holds for it.
// While shown it asks for fresh rows every few seconds.
class TfrmMemberships : public QWidget {
    Q_OBJECT

public:
    explicit TfrmMemberships(QWidget *parent = nullptr);
    ~TfrmMemberships() override;

    void SetRows(std::vector<MembershipRow> rows);
    // Called while the window is shown, every RefreshInterval; it is expected
    // to re-read the kernel's view and call SetRows.
    std::function<void()> refresh;

    static constexpr int RefreshInterval = 3000;

    // Orders addresses as the network does: IPv4 by number before IPv6 by
    // its bytes; a row without an address (a refused line, no source) comes
    // last, by its text.
    static QByteArray AddressSortKey(const GroupAddress &address, const std::string &text);

    // The selected rows as tab-separated text, one line per row.
    QString SelectedText() const;
    void actCopyExecute();

    // The observed traffic's columns and the querier lines below the table.
    TTrafficColumns *Traffic() const { return traffic; }
    void SetQueriers(const QString &lines);
    // "Diagnose" on the current row: called with its group as a line of the
    // list (source@group for a source-specific row).
    std::function<void(const std::string &group)> diagnose;
    void actDiagnoseExecute();

    // Each row's health and their counts, over every row, shown or not.
    RowHealth HealthOfRow(int row) const;
    using HealthSummary = ::HealthSummary;
    HealthSummary Summary() const;
    // The same for every group of `plan` with the traffic this window holds,
    // counted without rows: what the status bar shows while the window is hidden.
    // `joinCount` tells one join's plan from the next.
    HealthSummary SummaryOf(const JoinPlan &plan, const MembershipNames &names, uint64_t joinCount) const;
    // Shows only the rows that need attention (or every row again).
    void ShowAttentionOnly(bool on);
    // The bar above the table that says how to give the helper its permission.
    void SetPermissionNeeded(bool needed);
    // The wall clock that tells a row's silence and its last packet's age.
    void SetClock(std::function<int64_t()> clockNs);
    void edFilterChange();
    void btnCopyCommandClick();
    // The widths and order of the columns by their names, and back:
    // "Line=40,Group=130,...", in the order shown.
    QString ColumnLayout() const;
    void SetColumnLayout(const QString &layout);
    // Whether the window has been shown and its columns laid out.
    bool ColumnsLaidOut() const { return fitted; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    TMembershipModel *const model;
    TRowHealthModel *const health;
    TSortedRowsModel *const proxy;
    TFilteredRowsModel *const filter;
    QTableView *const gridMemberships;
    QAction *const actCopy;
    QTimer *const tmrRefresh;
    TTrafficColumns *const traffic;
    QLabel *const lblQueriers;
    QAction *const actDiagnose;
    QLineEdit *const edFilter;
    QCheckBox *const chbAttention;
    QLabel *const lblRowCount;
    QWidget *const pnlPermission;
    QLabel *const lblPermission;
    QPushButton *const btnCopyCommand;
    std::function<int64_t()> clockNs;
    // Per row, what is searched in: address, label, interface, source and
    // the state's text, lower-cased; made at the first filter after a change of rows.
    mutable std::vector<QString> haystacks;
    QString lastFilter;
    bool lastAttention = false;
    // A column layout to apply once the columns it names are there.
    QString pendingLayout;
    // Whether the first show has fitted the columns; later a size the user
    // chose stays until columns are added.
    bool fitted = false;

    // Widens the window until every column shows, as far as the screen allows.
    void FitColumns();
    // Sizes each column to its header and its first rows' texts.
    void SizeColumns();
    void ApplyFilter();
    void ShowRowCount();
    bool Matches(int sortedRow, const QStringList &terms, bool attentionOnly) const;
    RowHealth HealthAt(int row, int64_t nowNs) const;
    void RefilterSoon();
    bool refilterPending = false;
    // The time a filter pass tells the rows' silence by: one look at the clock per pass.
    int64_t filterNowNs = 0;
    // Per state of the plan SummaryOf last counted, its device and its traffic
    // entry, so that a count makes no texts while they stay (4 MiB of texts at a /16).
    struct StateSlot {
        unsigned device = 0;
        int32_t slot = -1;
    };
    mutable std::vector<StateSlot> stateSlots;
    mutable uint64_t slotsJoin = 0, slotsGeneration = 0;
    mutable size_t slotsEntries = 0, slotsDevices = 0;
};
