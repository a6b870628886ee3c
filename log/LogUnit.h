#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <QColor>
#include <QDateTime>
#include <QWidget>

#include "AppPaths.h"
#include "Mutex.h"

class QCheckBox;
class QFileDialog;
class QMenu;
class QAction;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The log window. Texts arrive from any thread into a bounded buffer; a
// 500 ms timer moves them into the view in one edit, so a flood of messages
// costs one repaint per tick and memory stays bounded by the line limit.
class TfrmLog : public QWidget {
    Q_OBJECT

public:
    struct LogEntry {
        QColor color;
        std::string text;
    };

    explicit TfrmLog(QWidget *parent = nullptr);
    ~TfrmLog() override;

    // The logger's receiver; touches no widget.
    void OnLog(const char *text);

    // Line limit of the view and of the buffer.
    uint32_t maxUiLogLines = 1000;

    // Seams for tests: the clock that names a saved file, and the question
    // for the file name (empty: cancelled).
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    std::function<QString(const QString &proposed)> askSaveFileName;
    // The log file that "Log to file" opens: beside the executable.
    std::function<std::string()> logFileName = [] { return FileBesideExecutable(".log"); };

    // Lines of the view as the limit counts them: text lines, where an empty
    // line after a final line break does not count.
    int ViewLineCount() const;
    QString ProposedFileName() const;

    void tmrUpdateTimer();
    void btnClearClick();
    void miCopyClick();
    void miSaveToFileClick();
    void chbLogToFileClick();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void AddEntry(const QColor &color, const std::string &text);
    QString RunSaveDialog(const QString &proposed);

    QTimer *const tmrUpdate;
    QPlainTextEdit *const redMain;
    QWidget *const pnlBottom;
    QPushButton *const btnClear;
    QCheckBox *const chbAutoScroll;
    QMenu *const pmenuRichEdit;
    QAction *const miCopy;
    QAction *const miSaveToFile;
    QFileDialog *const saveDialog;
    QCheckBox *const chbLogToFile;

    // Taken once on the user-interface thread, so that OnLog, which may run
    // on any thread, reads no widget state.
    QColor windowTextColour;

    Mutex mutex;
    std::deque<LogEntry> entries;

    // Tests add entries of other colours.
    friend class LogUnitTest;
};

extern TfrmLog *frmLog;
