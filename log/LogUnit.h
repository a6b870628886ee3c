#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <QColor>
#include <QDateTime>
#include <QWidget>

#include "Log.h"
#include "Mutex.h"

class QCheckBox;
class QFileDialog;
class QMenu;
class QAction;
class QPlainTextEdit;
class QPushButton;
class QTextCharFormat;
class QTextCursor;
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

    // Longest line the view keeps: the logger's longest line. A text longer
    // than that, or texts that never end their line, continue on a new line
    // there, so the line limit bounds the view whatever arrives.
    static constexpr int MaxViewLineLength = CLog::MaxLineLength;

    // Seams for tests: the clock that names a saved file, and the question
    // for the file name (empty: cancelled).
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    std::function<QString(const QString &proposed)> askSaveFileName;
    // The log file that "Log to file" opens; the program sets it where its
    // files lie. Empty: no file is opened.
    std::string logFileName;

    // Lines of the view as the limit counts them: text lines, where an empty
    // line after a final line break does not count.
    int ViewLineCount() const;
    QString ProposedFileName() const;

    void tmrUpdateTimer();
    void btnClearClick();
    void miCopyClick();
    void miSaveToFileClick();
    void chbLogToFileClick();

    // Brings "Log to file" in line with the record without acting on the
    // file: for callers that have already opened or closed it.
    void ShowLogToFile();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void AddEntry(const QColor &color, const std::string &text);
    QString RunSaveDialog(const QString &proposed);
    void InsertBounded(QTextCursor &cursor, const QString &text, const QTextCharFormat &format);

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
    // Folder of the last save; the documents folder until then.
    QString saveFolder;

    Mutex mutex;
    std::deque<LogEntry> entries;

    // Tests add entries of other colours.
    friend class LogUnitTest;
};

extern TfrmLog *frmLog;
