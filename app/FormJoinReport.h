#pragma once

#include <functional>
#include <vector>

#include <QDialog>

#include "JoinGroups.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The report of a join that refused entries: one short summary, every
// refused entry with its line, text and reason in a scrolling list, and the
// forms a line may take, said once. It never grows beyond the screen's
// work area, however many entries there are.
class TfrmJoinReport : public QDialog {
    Q_OBJECT

public:
    explicit TfrmJoinReport(QWidget *parent = nullptr);

    // `lines`: how many lines of the list ask for groups.
    void SetReport(const std::vector<RefusedEntry> &refused, size_t lines);
    // Sizes and places the box inside `available`, the screen's work area.
    void FitInto(const QRect &available);

    // Called with the list's line when the user clicks a refused entry.
    std::function<void(size_t line)> lineClicked;

    // "14 of 16 lines were not joined".
    static QString Summary(size_t refusedLines, size_t lines);
    // One entry of the list: its line, text and reason, without the forms.
    static QString EntryText(const RefusedEntry &entry);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The list's line of each entry shown, in order.
    std::vector<size_t> entryLines;
    QLabel *const imgIcon;
    QLabel *const lblSummary;
    QLabel *const lblDetails;
    QPlainTextEdit *const memoDetails;
    QLabel *const lblForms;
    QPushButton *const btnOK;
};
