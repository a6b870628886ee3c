#include "LogUnit.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QShortcut>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "CenterOnScreen.h"
#include "Log.h"
#include "RtfWriter.h"
#include "ScopedLock.h"

TfrmLog *frmLog = nullptr;

TfrmLog::TfrmLog(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , tmrUpdate(new QTimer(this))
    , redMain(new QPlainTextEdit(this))
    , pnlBottom(new QWidget(this))
    , btnClear(new QPushButton("C&lear", pnlBottom))
    , chbAutoScroll(new QCheckBox("&Auto Scroll", pnlBottom))
    , pmenuRichEdit(new QMenu(redMain))
    , miCopy(pmenuRichEdit->addAction("&Copy"))
    , miSaveToFile(pmenuRichEdit->addAction("&Save log\u2026"))
    , btnSave(new QPushButton("&Save log\u2026", pnlBottom))
    , chbLogToFile(new QCheckBox("Log to &file", pnlBottom))
{
    setObjectName("frmLog");
    windowTextColour = palette().color(QPalette::WindowText);
    setWindowTitle("Log");
    setMinimumSize(200, 80);
    resize(635, 294);

    tmrUpdate->setObjectName("tmrUpdate");
    redMain->setObjectName("redMain");
    pnlBottom->setObjectName("pnlBottom");
    btnClear->setObjectName("btnClear");
    chbAutoScroll->setObjectName("chbAutoScroll");
    pmenuRichEdit->setObjectName("pmenuRichEdit");
    miCopy->setObjectName("miCopy");
    miSaveToFile->setObjectName("miSaveToFile");
    btnSave->setObjectName("btnSave");
    chbLogToFile->setObjectName("chbLogToFile");

    // The view only grows at its end and is cut at its start: no undo
    // history to grow without bound. Long lines wrap, but the limit counts
    // text lines, not wrapped ones.
    redMain->setReadOnly(true);
    redMain->setUndoRedoEnabled(false);
    redMain->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    redMain->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    redMain->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    redMain->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(redMain, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { pmenuRichEdit->popup(redMain->viewport()->mapToGlobal(at)); });

    // The strip takes the height its controls need at the desktop's font.
    auto *bottom = new QHBoxLayout(pnlBottom);
    bottom->setContentsMargins(4, 2, 4, 2);
    bottom->addWidget(btnClear);
    bottom->addWidget(btnSave);
    bottom->addWidget(chbAutoScroll);
    bottom->addWidget(chbLogToFile);
    bottom->addStretch();
    chbAutoScroll->setChecked(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(redMain);
    layout->addWidget(pnlBottom);

    saveFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (saveFolder.isEmpty() || !QDir(saveFolder).exists())
        saveFolder = QDir::homePath();
    askSaveFileName = [this](const QString &proposed) { return RunSaveDialog(proposed); };

    connect(btnClear, &QPushButton::clicked, this, &TfrmLog::btnClearClick);
    connect(miCopy, &QAction::triggered, this, &TfrmLog::miCopyClick);
    connect(miSaveToFile, &QAction::triggered, this, &TfrmLog::miSaveToFileClick);
    connect(btnSave, &QPushButton::clicked, this, &TfrmLog::miSaveToFileClick);
    miSaveToFile->setShortcut(QKeySequence::Save);
    miSaveToFile->setShortcutContext(Qt::WindowShortcut);
    // The menu's action only works while the menu is open; the window holds it too.
    addAction(miSaveToFile);
    // toggled, not clicked: a change made from the settings counts as a click.
    connect(chbLogToFile, &QCheckBox::toggled, this, &TfrmLog::chbLogToFileClick);

    // Escape and Ctrl+W close (hide) the window whichever control has the focus.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto *closeKey = new QShortcut(keys, this);
        closeKey->setContext(Qt::WindowShortcut);
        connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    }

    for (QWidget *widget : std::initializer_list<QWidget *>{redMain, btnClear, btnSave, chbAutoScroll, chbLogToFile})
        widget->setAccessibleName(widget == redMain ? QString("Log") : widget->property("text").toString().remove('&'));

    // One tick per batch: the first waiting text starts it, so the window
    // does not wake while nothing arrives.
    tmrUpdate->setInterval(500);
    tmrUpdate->setSingleShot(true);
    connect(tmrUpdate, &QTimer::timeout, this, &TfrmLog::tmrUpdateTimer);
    CenterOnScreen(this);
}

TfrmLog::~TfrmLog()
{
    // Stop receiving before the buffer and its lock go away.
    if (CSingleton<CLog>::HasInstance()) {
        CLog *log = CSingleton<CLog>::Instance();
        if (log->callbackLog.Object() == this)
            log->callbackLog.Clear();
    }
}

void TfrmLog::OnLog(const char *text)
{
    ScopedLock<Mutex> lock(&mutex);
    AddEntry(windowTextColour, std::string(text));
    // Posted, not called: this may run on any thread, and a flood costs one
    // event until the window's thread has taken it.
    if (!wakeQueued) {
        wakeQueued = true;
        QMetaObject::invokeMethod(this, &TfrmLog::TextsWaiting, Qt::QueuedConnection);
    }
}

void TfrmLog::TextsWaiting()
{
    {
        ScopedLock<Mutex> lock(&mutex);
        wakeQueued = false;
    }
    if (!tmrUpdate->isActive())
        tmrUpdate->start();
    emit textsArrived();
}

void TfrmLog::AddEntry(const QColor &color, const std::string &text)
{
    entries.push_back({color, text});
    if (entries.size() > maxUiLogLines)
        entries.pop_front();
}

int TfrmLog::ViewLineCount() const
{
    const QTextDocument *document = redMain->document();
    int lines = document->blockCount();
    if (document->lastBlock().length() <= 1)
        --lines; // an empty last line is no line
    return lines;
}

void TfrmLog::tmrUpdateTimer()
{
    std::deque<LogEntry> batch;
    {
        // Taken out whole, so that loggers on other threads wait for a swap only.
        ScopedLock<Mutex> lock(&mutex);
        batch.swap(entries);
    }
    if (batch.empty())
        return;

    const QTextCursor selection = redMain->textCursor();
    const int selectionStart = selection.selectionStart();
    const int selectionLength = selection.selectionEnd() - selectionStart;
    QScrollBar *scroll = redMain->verticalScrollBar();
    const int firstVisible = scroll->value();
    const int limit = static_cast<int>(std::min<uint32_t>(maxUiLogLines, INT32_MAX));

    redMain->setUpdatesEnabled(false);
    QTextDocument *document = redMain->document();
    // When the batch alone fills the view, every line shown now would be cut
    // after the insertion: dropping them first saves laying them out again.
    qsizetype breaks = 0;
    for (const LogEntry &entry : batch)
        breaks += std::count(entry.text.begin(), entry.text.end(), '\n');
    const bool viewEndsItsLine = document->lastBlock().length() <= 1;
    if (breaks >= limit + (viewEndsItsLine ? 0 : 1) && !document->isEmpty())
        document->clear();

    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // The desktop's fixed-width font keeps the time column aligned.
    QTextCharFormat format = cursor.charFormat();
    format.setFontFamilies(QStringList{QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    // Texts of one colour go in as one insertion.
    QString run;
    QColor runColour;
    const auto flush = [&] {
        if (run.isEmpty())
            return;
        format.setForeground(runColour);
        InsertBounded(cursor, run, format);
        run.clear();
    };
    for (const LogEntry &entry : batch) {
        if (entry.color != runColour)
            flush();
        runColour = entry.color;
        run += QString::fromUtf8(entry.text.data(), static_cast<qsizetype>(entry.text.size()));
    }
    flush();

    // Cut the surplus lines from the top as one edit, selected by position:
    // a cursor walked block by block asks the layout at every step, which
    // at 10,000 lines costs a hundred times more than the cut itself.
    const int surplus = ViewLineCount() - limit;
    if (surplus > 0) {
        const QTextBlock firstKept = document->findBlockByNumber(surplus);
        QTextCursor top(document);
        // Without a block of that number the whole text goes.
        top.setPosition(firstKept.isValid() ? firstKept.position() : document->characterCount() - 1);
        top.setPosition(0, QTextCursor::KeepAnchor);
        top.removeSelectedText();
    }
    cursor.endEditBlock();

    const int length = document->characterCount() - 1;
    QTextCursor restored(document);
    restored.setPosition(std::min(selectionStart, length));
    restored.setPosition(std::min(selectionStart + selectionLength, length), QTextCursor::KeepAnchor);
    redMain->setTextCursor(restored);

    if (chbAutoScroll->isChecked()) {
        restored.movePosition(QTextCursor::End);
        redMain->setTextCursor(restored);
        redMain->ensureCursorVisible();
    } else {
        scroll->setValue(firstVisible);
    }
    redMain->setUpdatesEnabled(true);
}

void TfrmLog::InsertBounded(QTextCursor &cursor, const QString &text, const QTextCharFormat &format)
{
    // The common case, a text whose lines all fit, goes in as one insertion.
    bool fits = true;
    for (qsizetype from = 0, column = cursor.positionInBlock(); fits && from <= text.size(); column = 0) {
        qsizetype end = text.indexOf('\n', from);
        if (end < 0)
            end = text.size();
        fits = column + (end - from) <= MaxViewLineLength;
        from = end + 1;
    }
    if (fits) {
        cursor.insertText(text, format);
        return;
    }

    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        const bool lineEnds = end >= 0;
        if (!lineEnds)
            end = text.size();
        // Fill the current line up to the cap, then go on in a new one.
        while (start < end) {
            qsizetype room = MaxViewLineLength - cursor.positionInBlock();
            if (room <= 0) {
                cursor.insertText("\n", format);
                room = MaxViewLineLength;
            }
            const qsizetype take = std::min(room, end - start);
            cursor.insertText(text.mid(start, take), format);
            start += take;
        }
        if (lineEnds) {
            cursor.insertText("\n", format);
            ++start;
        }
    }
}

void TfrmLog::showEvent(QShowEvent *event)
{
    chbLogToFile->setChecked(logToFile);
    QWidget::showEvent(event);
}

void TfrmLog::ShowLogToFile(bool on)
{
    logToFile = on;
    const QSignalBlocker quiet(chbLogToFile);
    chbLogToFile->setChecked(on);
}

void TfrmLog::chbLogToFileClick()
{
    logToFile = chbLogToFile->isChecked();
    CSingleton<CLog>::Instance()->SetLogToFile(logToFile ? logFileName : "");
    if (logToFileChanged)
        logToFileChanged(logToFile);
}

void TfrmLog::btnClearClick()
{
    redMain->clear();
}

void TfrmLog::miCopyClick()
{
    QString text = redMain->textCursor().selectedText();
    text.replace(QChar::ParagraphSeparator, '\n');
    QGuiApplication::clipboard()->setText(text);
}

QString TfrmLog::ProposedFileName() const
{
    return now().toString("yyyyMMdd_HHmmss");
}

QFileDialog *TfrmLog::SaveDialog()
{
    if (saveDialog)
        return saveDialog;
    saveDialog = new QFileDialog(this);
    saveDialog->setObjectName("saveDialog");
    // Rich text first; the chosen filter gives a name typed without an
    // extension its extension, and the extension decides what is written.
    saveDialog->setAcceptMode(QFileDialog::AcceptSave);
    saveDialog->setDefaultSuffix("rtf");
    saveDialog->setNameFilters({"Rich text files (*.rtf)", "Log files (*.log)", "Text files (*.txt)", "Any files (*)"});
    connect(saveDialog, &QFileDialog::filterSelected, this, [this](const QString &filter) {
        const QString suffix = filter.contains("*.log") ? "log" : filter.contains("*.txt") ? "txt" : "rtf";
        saveDialog->setDefaultSuffix(suffix);
    });
    saveDialog->setDirectory(saveFolder);
    saveDialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    saveDialog->setOption(QFileDialog::ReadOnly, false);
    saveDialog->setSizeGripEnabled(true);
    return saveDialog;
}

TfrmLog::SaveTarget TfrmLog::RunSaveDialog(const QString &proposed)
{
    SaveDialog();
    saveDialog->selectNameFilter(saveDialog->nameFilters().front());
    saveDialog->setDefaultSuffix("rtf");
    saveDialog->setDirectory(saveFolder);
    saveDialog->selectFile(proposed);
    if (saveDialog->exec() != QDialog::Accepted || saveDialog->selectedFiles().isEmpty())
        return {};
    return {saveDialog->selectedFiles().front(), saveDialog->selectedNameFilter()};
}

TfrmLog::SaveForm TfrmLog::FormFor(const SaveTarget &target)
{
    const QString suffix = QFileInfo(target.fileName).suffix().toLower();
    if (suffix == "rtf")
        return SaveForm::RichText;
    if (suffix == "txt" || suffix == "log")
        return SaveForm::PlainText;
    return target.nameFilter.contains("*.txt") || target.nameFilter.contains("*.log") ? SaveForm::PlainText
                                                                                      : SaveForm::RichText;
}

std::string TfrmLog::RichText() const
{
    // Text in the window's own colour is written as the reader's default
    // colour: a light theme colour would be unreadable on a reader's white page.
    std::vector<RtfRun> runs;
    for (QTextBlock block = redMain->document()->begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QColor colour = fragment.fragment().charFormat().foreground().color();
            runs.push_back({static_cast<uint32_t>(colour.rgb() & 0xFFFFFF), fragment.fragment().text().toStdString(),
                            colour == windowTextColour});
        }
        if (block.next().isValid())
            runs.push_back({0, "\n", true});
    }
    const QFont viewFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const int points = viewFont.pointSize() > 0 ? viewFont.pointSize() : redMain->font().pointSize();
    return RenderRtf(runs, viewFont.family().toStdString(), points > 0 ? points : 10);
}

std::string TfrmLog::PlainText() const
{
    // Each line of the view as the logger wrote it, with its line break; a
    // last line that has not ended yet is written as it stands.
    QString text = redMain->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, '\n');
    return text.toStdString();
}

void TfrmLog::miSaveToFileClick()
{
    const SaveTarget target = askSaveFileName(ProposedFileName());
    if (target.fileName.isEmpty())
        return;
    const QString &name = target.fileName;
    const std::string text = FormFor(target) == SaveForm::RichText ? RichText() : PlainText();

    std::ofstream out(name.toStdString(), std::ios::binary | std::ios::trunc);
    if (out)
        out << text;
    out.close();
    if (!out)
        throw std::runtime_error("Cannot create file \"" + name.toStdString() + "\". " + std::strerror(errno));
    saveFolder = QFileInfo(name).absolutePath();
}

void TfrmLog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    redMain->viewport()->update();
}
