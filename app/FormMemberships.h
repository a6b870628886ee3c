#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "MembershipSession.h"

class QAction;
class QLabel;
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
    // its bytes; a text that is no address (a refused line) comes last.
    static QByteArray AddressSortKey(const std::string &text);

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

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    TMembershipModel *const model;
    TSortedRowsModel *const proxy;
    QTableView *const gridMemberships;
    QAction *const actCopy;
    QTimer *const tmrRefresh;
    TTrafficColumns *const traffic;
    QLabel *const lblQueriers;
    QAction *const actDiagnose;
    // Whether the first show has fitted the columns; later a size the user
    // chose stays until columns are added.
    bool fitted = false;

    // Widens the window until every column shows, as far as the screen allows.
    void FitColumns();
};
