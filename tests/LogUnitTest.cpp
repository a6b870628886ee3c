#include "WindowFixture.h"

#include <thread>

#include <QCheckBox>
#include <QClipboard>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTest>
#include <QTextCursor>

#include "RtfText.h"

class LogUnitTest : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        window = std::make_unique<TfrmLog>();
        frmLog = window.get();
        frmLog->logFileName = [this] { return dir.File("velmora.log"); };
        view = Child<QPlainTextEdit>(frmLog, "redMain");
    }

    void TearDown() override
    {
        frmLog = nullptr;
        window.reset();
        WindowFixture::TearDown();
    }

    void Add(const QColor &colour, const std::string &text) { frmLog->AddEntry(colour, text); }
    size_t Buffered() const { return frmLog->entries.size(); }

    void Lines(int from, int to)
    {
        for (int i = from; i <= to; ++i)
            frmLog->OnLog(("line " + std::to_string(i) + "\n").c_str());
    }

    std::unique_ptr<TfrmLog> window;
    QPlainTextEdit *view = nullptr;
};

namespace {

TEST_F(LogUnitTest, LimitZeroShowsNothing)
{
    frmLog->maxUiLogLines = 0;
    frmLog->OnLog("dropped");
    EXPECT_EQ(Buffered(), 0u);
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText(), "");
}

TEST_F(LogUnitTest, OnlyTheNewestTextsWithinTheLimitReachTheView)
{
    frmLog->maxUiLogLines = 3;
    Lines(1, 5);
    EXPECT_EQ(Buffered(), 3u);
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText(), "line 3\nline 4\nline 5\n");
    EXPECT_EQ(frmLog->ViewLineCount(), 3);
}

TEST_F(LogUnitTest, LoweringTheLimitTrimsAtTheNextTickWithText)
{
    frmLog->maxUiLogLines = 10;
    Lines(1, 6);
    frmLog->tmrUpdateTimer();
    frmLog->maxUiLogLines = 2;
    frmLog->tmrUpdateTimer(); // nothing buffered: nothing changes
    EXPECT_EQ(frmLog->ViewLineCount(), 6);
    Lines(7, 7);
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText(), "line 6\nline 7\n");
}

TEST_F(LogUnitTest, BufferAboveALoweredLimitKeepsItsSize)
{
    frmLog->maxUiLogLines = 5;
    Lines(1, 5);
    frmLog->maxUiLogLines = 2;
    Lines(6, 6);
    EXPECT_EQ(Buffered(), 5u) << "one removal per addition";
}

TEST_F(LogUnitTest, TextsWithoutLineBreaksRunTogether)
{
    frmLog->OnLog("Application started");
    frmLog->OnLog("Failed to bind to 10.9.9.9 address");
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText(), "Application startedFailed to bind to 10.9.9.9 address");
    EXPECT_EQ(view->document()->blockCount(), 1);
    EXPECT_EQ(view->document()->begin().begin().fragment().charFormat().fontFamilies().toStringList(),
              QStringList{"Courier New"});
}

TEST_F(LogUnitTest, ClearEmptiesTheViewAndBufferedTextsFollow)
{
    frmLog->OnLog("old");
    frmLog->tmrUpdateTimer();
    frmLog->OnLog("new");
    Child<QPushButton>(frmLog, "btnClear")->click();
    EXPECT_EQ(view->toPlainText(), "");
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText(), "new");
}

TEST_F(LogUnitTest, AutoScrollFollowsTheEndOrKeepsTopLineAndSelection)
{
    frmLog->resize(635, 294);
    frmLog->show();
    frmLog->maxUiLogLines = 100;
    Lines(1, 80);
    frmLog->tmrUpdateTimer();
    QScrollBar *scroll = view->verticalScrollBar();
    EXPECT_GT(scroll->value(), 50);
    EXPECT_TRUE(view->viewport()->rect().contains(view->cursorRect())) << "auto scroll shows the end";
    EXPECT_EQ(view->textCursor().position(), view->document()->characterCount() - 1);

    Child<QCheckBox>(frmLog, "chbAutoScroll")->setChecked(false);
    scroll->setValue(10);
    QTextCursor selection(view->document());
    selection.setPosition(100);
    selection.setPosition(110, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);
    Lines(81, 130); // 30 lines are cut at the top
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(scroll->value(), 10);
    EXPECT_EQ(view->textCursor().selectionStart(), 100);
    EXPECT_EQ(view->textCursor().selectionEnd(), 110);
    EXPECT_TRUE(view->toPlainText().startsWith("line 31\n"));
}

TEST_F(LogUnitTest, CopyPutsTheSelectionOrAnEmptyText)
{
    frmLog->OnLog("alpha\nbeta");
    frmLog->tmrUpdateTimer();
    QTextCursor selection(view->document());
    selection.setPosition(3);
    selection.setPosition(8, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);
    frmLog->miCopyClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ha\nbe");

    selection.clearSelection();
    view->setTextCursor(selection);
    frmLog->miCopyClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(LogUnitTest, LogToFileOpensAndClosesTheFileWithoutSaving)
{
    CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    auto *box = Child<QCheckBox>(frmLog, "chbLogToFile");
    box->click();
    EXPECT_TRUE(appSettings.Logging.LogToFile);
    CSingleton<CLog>::Instance()->Log("into the file");
    box->click();
    EXPECT_FALSE(appSettings.Logging.LogToFile);
    CSingleton<CLog>::Instance()->Log("not into the file");
    EXPECT_EQ(ReadFile(dir.File("velmora.log")), "into the file");
    EXPECT_FALSE(std::filesystem::exists(dir.File("velmora.json")));
}

TEST_F(LogUnitTest, ShowingTakesLogToFileFromTheRecord)
{
    appSettings.Logging.LogToFile = true;
    frmLog->show();
    EXPECT_TRUE(Child<QCheckBox>(frmLog, "chbLogToFile")->isChecked());
    EXPECT_EQ(CSingleton<CLog>::Instance()->fileName, dir.File("velmora.log")) << "the change acts as a click";

    frmLog->hide();
    appSettings.Logging.LogToFile = false;
    EXPECT_TRUE(Child<QCheckBox>(frmLog, "chbLogToFile")->isChecked()) << "only the next show brings it in line";
    frmLog->show();
    EXPECT_TRUE(CSingleton<CLog>::Instance()->fileName.empty());
}

TEST_F(LogUnitTest, SavedFileIsRtfThatReadsBackAsTheSameText)
{
    Add(Qt::black, "plain {\\b x}\n");
    Add(Qt::red, "caf\xc3\xa9 \\par\tend");
    frmLog->tmrUpdateTimer();
    const std::string name = dir.File("saved.log");
    QString proposed;
    frmLog->askSaveFileName = [&](const QString &p) {
        proposed = p;
        return QString::fromStdString(name);
    };
    frmLog->now = [] { return QDateTime(QDate(2024, 3, 5), QTime(8, 7, 9)); };
    frmLog->miSaveToFileClick();

    EXPECT_EQ(proposed, "20240305_080709");
    const std::string rtf = ReadFile(name);
    EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u) << rtf;
    int colourChanges = 0;
    EXPECT_EQ(RtfToText(rtf, &colourChanges), "plain {\\b x}\ncaf\xc3\xa9 \\par\tend");
    EXPECT_EQ(colourChanges, 2);
    EXPECT_NE(rtf.find("\\red255\\green0\\blue0;"), std::string::npos);
    EXPECT_EQ(rtf.find("{\\b x}"), std::string::npos) << "logged braces must not become RTF groups";
}

TEST_F(LogUnitTest, CancelledSaveWritesNothing)
{
    frmLog->askSaveFileName = [](const QString &) { return QString(); };
    frmLog->miSaveToFileClick();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(LogUnitTest, FileThatCannotBeWrittenRaisesAnError)
{
    frmLog->askSaveFileName = [this](const QString &) { return QString::fromStdString(dir.File("no/dir/x.log")); };
    EXPECT_THROW(frmLog->miSaveToFileClick(), std::runtime_error);
}

TEST_F(LogUnitTest, TextsFromSeveralThreadsArriveInOrderPerThread)
{
    frmLog->maxUiLogLines = 100000;
    CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    constexpr int threads = 4, perThread = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                CSingleton<CLog>::Instance()->Log("%d:%d\n", t, i);
        });
    for (int tick = 0; tick < 20; ++tick) {
        frmLog->tmrUpdateTimer();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto &worker : workers)
        worker.join();
    frmLog->tmrUpdateTimer();

    const QStringList lines = view->toPlainText().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), threads * perThread);
    std::vector<int> next(threads, 0);
    for (const QString &line : lines) {
        const QStringList parts = line.split(':');
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        const int t = parts[0].toInt();
        EXPECT_EQ(parts[1].toInt(), next[t]++);
    }
}

TEST_F(LogUnitTest, EscapeHidesTheWindowFromAnyControl)
{
    for (const char *control : {"redMain", "btnClear", "chbLogToFile"}) {
        SCOPED_TRACE(control);
        frmLog->show();
        QApplication::setActiveWindow(frmLog);
        QWidget *widget = Child<QWidget>(frmLog, control);
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_Escape);
        EXPECT_FALSE(frmLog->isVisible());
    }
}

TEST_F(LogUnitTest, DestroyedWindowUnregistersItself)
{
    CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    window.reset();
    frmLog = nullptr;
    EXPECT_FALSE(CSingleton<CLog>::Instance()->callbackLog.Assigned());
    CSingleton<CLog>::Instance()->Log("nobody listens");
}

} // namespace
