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
// 500 ms timer, started by the first text that waits, moves them into the
// view in one edit, so a flood of messages costs one repaint per tick,
// memory stays bounded by the line limit and an idle window never wakes.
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
    // Whether the logger writes the log file; the owner of the settings
    // sets it and hears of the user's changes through logToFileChanged.
    bool logToFile = false;
    std::function<void(bool on)> logToFileChanged;

    // How a saved log is written.
    enum class SaveForm { RichText, PlainText };
    // The file a user chose, with the name filter that was selected.
    struct SaveTarget {
        QString fileName; // empty: cancelled
        QString nameFilter;
    };
    // .rtf is rich text, .txt and .log the plain lines; any other name
    // takes the form of the chosen filter.
    static SaveForm FormFor(const SaveTarget &target);

    // Longest line the view keeps: the logger's longest line. A text longer
    // than that, or texts that never end their line, continue on a new line
    // there, so the line limit bounds the view whatever arrives.
    static constexpr int MaxViewLineLength = CLog::MaxLineLength;

    // Seams for tests: the clock that names a saved file, and the question
    // for the file name (empty: cancelled).
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    std::function<SaveTarget(const QString &proposed)> askSaveFileName;
    // The dialog that askSaveFileName shows by default, made when first asked for.
    QFileDialog *SaveDialog();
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

    // Shows `on` in "Log to file" without acting on the file: for callers
    // that have already opened or closed it.
    void ShowLogToFile(bool on);

signals:
    // Texts arrived while none waited; emitted on the window's thread.
    void textsArrived();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void AddEntry(const QColor &color, const std::string &text);
    SaveTarget RunSaveDialog(const QString &proposed);
    // Called on the window's thread once per batch of texts.
    void TextsWaiting();
    std::string RichText() const;
    std::string PlainText() const;
    void InsertBounded(QTextCursor &cursor, const QString &text, const QTextCharFormat &format);

    QTimer *const tmrUpdate;
    QPlainTextEdit *const redMain;
    QWidget *const pnlBottom;
    QPushButton *const btnClear;
    QCheckBox *const chbAutoScroll;
    QMenu *const pmenuRichEdit;
    QAction *const miCopy;
    QAction *const miSaveToFile;
    QPushButton *const btnSave;
    // Made at its first use: a file dialog writes the toolkit's own settings
    // file when it goes, which a window that never saves need not pay at its close.
    QFileDialog *saveDialog = nullptr;
    QCheckBox *const chbLogToFile;

    // Taken once on the user-interface thread, so that OnLog, which may run
    // on any thread, reads no widget state.
    QColor windowTextColour;
    // Folder of the last save; the documents folder until then.
    QString saveFolder;

    Mutex mutex;
    std::deque<LogEntry> entries;
    // A call of TextsWaiting is queued and has not run yet.
    bool wakeQueued = false;

    // Tests add entries of other colours.
    friend class LogUnitTest;
};

extern TfrmLog *frmLog;
