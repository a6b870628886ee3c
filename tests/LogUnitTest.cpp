/*
 * Drives the log window as the logger, its owner and a user would. Texts enter through OnLog, from
 * several threads in some tests, and wait in a buffer; tmrUpdateTimer moves them into the view,
 * which the limit on lines keeps short. Most tests call that tick by hand, so what the view shows
 * doesn't depend on timing. Saving goes through the replaceable askSaveFileName, whose answer
 * decides the file and its form: RTF, or plain text equal to the log file.
 */
#include "WindowFixture.h"

#include <thread>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTest>
#include <QTextCursor>

#include "RtfText.h"
#include "Schedule.h"

// Gives each test a new window whose log file lies in the temporary folder. The helpers work
// through the global frmLog, so they follow a window that a test has rebuilt, whereas `view` has
// to be fetched again before it is used.
class LogUnitTest : public WindowFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the window is built, and TearDown runs the other way
        // round: the window goes first, then what it may depend on.
        WindowFixture::SetUp();
        window = std::make_unique<TfrmLog>();
        frmLog = window.get();
        frmLog->logFileName = dir.File("velmora.log");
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
    static int ViewLineCount() { return frmLog->ViewLineCount(); }
    static TfrmLog::SaveTarget RunDialog(const QString &proposed) { return frmLog->RunSaveDialog(proposed); }
    // The filter stays empty, so the extension alone decides the form of the saved file.
    static TfrmLog::SaveTarget Target(const std::string &name) { return {QString::fromStdString(name), {}}; }

    // Both ends are included, and each text ends its line, so texts and view lines correspond one
    // to one.
    void Lines(int from, int to)
    {
        for (int i = from; i <= to; ++i)
            frmLog->OnLog(("line " + std::to_string(i) + "\n").c_str());
    }

    std::unique_ptr<TfrmLog> window;
    QPlainTextEdit *view = nullptr;
};

namespace {

// With a limit of zero the text is dropped on arrival, not merely hidden at the tick.
TEST_F(LogUnitTest, LimitZeroShowsNothing)
{
    frmLog->maxUiLogLines = 0;
    frmLog->OnLog("dropped");
    EXPECT_EQ(Buffered(), 0u);
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText(), "");
}

// The limit already holds in the buffer, where the two oldest of the five texts are dropped. The
// empty block after the last line break doesn't count as a line, hence 3.
TEST_F(LogUnitTest, OnlyTheNewestTextsWithinTheLimitReachTheView)
{
    frmLog->maxUiLogLines = 3;
    Lines(1, 5);
    EXPECT_EQ(Buffered(), 3u);
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText(), "line 3\nline 4\nline 5\n");
    EXPECT_EQ(frmLog->ViewLineCount(), 3);
}

// A lowered limit acts when there is something to add. The tick with an empty buffer leaves all
// six lines; after one more text, seven lines are cut to the last two.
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

// With five texts waiting and the limit now two, the sixth pushes out one text and takes its
// place. The buffer stays at five until a tick empties it.
TEST_F(LogUnitTest, BufferAboveALoweredLimitKeepsItsSize)
{
    frmLog->maxUiLogLines = 5;
    Lines(1, 5);
    frmLog->maxUiLogLines = 2;
    Lines(6, 6);
    EXPECT_EQ(Buffered(), 5u) << "one removal per addition";
}

TEST_F(LogUnitTest, LoggedLinesAreLinesOfTheViewInTheFixedFont)
{
    CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    CSingleton<CLog>::Instance()->Log("Application started");
    CSingleton<CLog>::Instance()->Log("Failed to bind to 10.9.9.9 address");
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(Messages(ViewText().toStdString()),
              (std::vector<std::string>{"Application started", "Failed to bind to 10.9.9.9 address"}));
    EXPECT_EQ(frmLog->ViewLineCount(), 2);
    // Looks at the first piece of text in the first block, since the font is taken from the
    // character format and not from the widget.
    EXPECT_EQ(view->document()->begin().begin().fragment().charFormat().fontFamilies().toStringList(),
              QStringList{QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
}

// The limit on lines alone would not bound memory, because a text without line breaks could grow
// one line forever. So long lines are broken at MaxViewLineLength, and the resulting pieces count
// towards the limit.
TEST_F(LogUnitTest, ViewStaysBoundedWhateverTextArrives)
{
    constexpr int limit = 50;
    const int maxLine = TfrmLog::MaxViewLineLength;
    frmLog->maxUiLogLines = limit;
    const auto bounded = [&](const char *what) {
        SCOPED_TRACE(what);
        EXPECT_LE(frmLog->ViewLineCount(), limit);
        // One block more than the limit is allowed: the open one after the last line break, which
        // may be empty.
        EXPECT_LE(view->document()->blockCount(), limit + 1);
        // Each block has at most maxLine characters and a separator, and there are at most limit +
        // 1 blocks.
        EXPECT_LE(view->document()->characterCount(), (limit + 1) * (maxLine + 1));
        // A block's length includes its separator, so one is taken off.
        for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
            ASSERT_LE(block.length() - 1, maxLine);
    };

    // Texts that never end their line, over many ticks.
    const std::string chunk(100, 'x');
    for (int tick = 0; tick < 40; ++tick) {
        for (int i = 0; i < limit; ++i)
            frmLog->OnLog(chunk.c_str());
        frmLog->tmrUpdateTimer();
    }
    bounded("texts without line breaks");
    // The 40 ticks add 40 * 50 * 100 = 200000 characters to one line that never ends. Broken at
    // maxLine, its last piece holds the remainder, which comes out right just when the trimming at
    // the top removes full pieces.
    EXPECT_EQ(view->document()->lastBlock().length() - 1, (40 * limit * 100) % maxLine)
        << "nothing is lost but what the limit cuts";

    // One enormous line.
    frmLog->OnLog(std::string(3'000'000, 'y').c_str());
    frmLog->tmrUpdateTimer();
    bounded("one enormous line");

    // The longest line the logger makes stays one line.
    frmLog->btnClearClick();
    // MaxLineLength counts the line break, so one character less is filled with text. The view
    // must accept this length without a break of its own, or logged lines would appear split.
    const std::string longest = std::string(CLog::MaxLineLength - 1, 'z') + "\n";
    frmLog->OnLog(longest.c_str());
    frmLog->OnLog("next\n");
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->toPlainText().toStdString(), longest + "next\n");
}

// The button clears the view and leaves the buffer alone, so a text that arrived before the click
// but wasn't shown yet appears at the next tick.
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
    // At this size fewer than 30 lines fit, so with 80 lines the scroll bar has to stand above 50
    // to show the end.
    frmLog->resize(635, 294);
    frmLog->show();
    frmLog->maxUiLogLines = 100;
    Lines(1, 80);
    frmLog->tmrUpdateTimer();
    QScrollBar *scroll = view->verticalScrollBar();
    EXPECT_GT(scroll->value(), 50);
    EXPECT_TRUE(view->viewport()->rect().contains(view->cursorRect())) << "auto scroll shows the end";
    // The document's character count includes the final separator, so the last cursor position is
    // one less.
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

// Positions 3 to 8 of "alpha\nbeta" cover "ha", the break and "be". The clipboard must hold a
// plain line break, where QTextCursor::selectedText has the character U+2029.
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
    // Copying without a selection replaces the earlier clipboard text with an empty one.
    frmLog->miCopyClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

// The window switches the logger's file itself and passes the new state on through
// logToFileChanged; storing it in the settings is left to the owner. The file holds just what was
// logged between the two clicks.
TEST_F(LogUnitTest, LogToFileOpensAndClosesTheFileAndTellsTheOwner)
{
    CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    std::vector<bool> told;
    frmLog->logToFileChanged = [&](bool on) { told.push_back(on); };
    auto *box = Child<QCheckBox>(frmLog, "chbLogToFile");
    box->click();
    EXPECT_TRUE(frmLog->logToFile);
    CSingleton<CLog>::Instance()->Log("into the file");
    box->click();
    EXPECT_FALSE(frmLog->logToFile);
    CSingleton<CLog>::Instance()->Log("not into the file");
    EXPECT_EQ(Messages(ReadFile(dir.File("velmora.log"))), std::vector<std::string>{"into the file"});
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_FALSE(appSettings.Logging.LogToFile) << "the window does not write the record itself";
    EXPECT_FALSE(std::filesystem::exists(dir.File("velmora.json")));
}

// The owner's value and the check box can differ while the window is hidden. Showing it brings the
// box in line, and that change opens or closes the file just as a click would.
TEST_F(LogUnitTest, ShowingTakesLogToFileFromWhatTheOwnerSet)
{
    frmLog->logToFile = true;
    frmLog->show();
    EXPECT_TRUE(Child<QCheckBox>(frmLog, "chbLogToFile")->isChecked());
    EXPECT_EQ(CSingleton<CLog>::Instance()->fileName, dir.File("velmora.log")) << "the change acts as a click";

    frmLog->hide();
    frmLog->logToFile = false;
    EXPECT_TRUE(Child<QCheckBox>(frmLog, "chbLogToFile")->isChecked()) << "only the next show brings it in line";
    frmLog->show();
    EXPECT_TRUE(CSingleton<CLog>::Instance()->fileName.empty());

    // Shown without acting: the owner has already opened the file.
    frmLog->ShowLogToFile(true);
    EXPECT_TRUE(Child<QCheckBox>(frmLog, "chbLogToFile")->isChecked());
    EXPECT_TRUE(CSingleton<CLog>::Instance()->fileName.empty());
}

TEST_F(LogUnitTest, SavedFileIsRtfThatReadsBackAsTheSameText)
{
    // The window's own text colour and characters that RTF treats as control codes: written
    // unescaped, the braces would open a group and \b would switch to bold.
    Add(frmLog->palette().color(QPalette::WindowText), "plain {\\b x}\n");
    Add(Qt::red, "caf\xc3\xa9 \\par\tend");
    frmLog->tmrUpdateTimer();
    const std::string name = dir.File("saved.rtf");
    QString proposed;
    // Stands in for the dialog: records the name proposed and answers at once with the test's
    // file.
    frmLog->askSaveFileName = [&](const QString &p) {
        proposed = p;
        return Target(name);
    };
    // A fixed time makes the proposed name predictable: year, month and day, an underscore, then
    // hours, minutes and seconds, each padded with zeros.
    frmLog->now = [] { return QDateTime(QDate(2024, 3, 5), QTime(8, 7, 9)); };
    frmLog->miSaveToFileClick();

    EXPECT_EQ(proposed, "20240305_080709");
    const std::string rtf = ReadFile(name);
    EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u) << rtf;
    int colourChanges = 0;
    EXPECT_EQ(RtfToText(rtf, &colourChanges), "plain {\\b x}\ncaf\xc3\xa9 \\par\tend");
    EXPECT_EQ(colourChanges, 1) << "only the red text names a colour";
    // The empty entry before the first semicolon is colour 0, the reader's default, and red
    // becomes colour 1. Text in the window's colour therefore needs no entry.
    EXPECT_NE(rtf.find("{\\colortbl ;\\red255\\green0\\blue0;}"), std::string::npos) << rtf;
    EXPECT_EQ(rtf.find("{\\b x}"), std::string::npos) << "logged braces must not become RTF groups";
}

TEST_F(LogUnitTest, WindowTextOfADarkThemeIsSavedAsTheReadersDefaultColour)
{
    // A dark theme: light text on a dark view.
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    const QPalette original = QApplication::palette();
    QApplication::setPalette(dark);
    // The old window goes before the new one is built; with the assignment alone the two would
    // exist together for a moment. `view` pointed into the old one and is fetched again.
    window.reset();
    window = std::make_unique<TfrmLog>();
    frmLog = window.get();
    view = Child<QPlainTextEdit>(frmLog, "redMain");
    // The former palette returns before the checks, so later tests don't inherit the dark one.
    // This window keeps its light text, as the check of the view's colour confirms.
    QApplication::setPalette(original);

    frmLog->OnLog("2026-12-23 09:26:17 Application started\n");
    Add(QColor(0x00, 0x80, 0x00), "green\n");
    frmLog->tmrUpdateTimer();
    EXPECT_EQ(view->document()->begin().begin().fragment().charFormat().foreground().color(), QColor(0xEE, 0xEE, 0xEE))
        << "the view shows the theme's colour";
    const std::string name = dir.File("dark.rtf");
    frmLog->askSaveFileName = [&](const QString &) { return Target(name); };
    frmLog->miSaveToFileClick();
    const std::string rtf = ReadFile(name);
    // 0xEE is 238. Written out, this light grey would be hard to read on a white page, so the
    // window's text colour is left to the reader, while the green (0x80 = 128) is kept.
    EXPECT_EQ(rtf.find("\\red238"), std::string::npos) << "the theme's colour is not written: " << rtf;
    EXPECT_NE(rtf.find("\\red0\\green128\\blue0;"), std::string::npos) << rtf;
    EXPECT_EQ(RtfToText(rtf), "2026-12-23 09:26:17 Application started\ngreen\n");
}

// Runs the word processor's converter on `file`; the converted file's path,
// empty when the conversion failed.
std::string ConvertWithWordProcessor(const QString &soffice, const std::filesystem::path &file, const QString &format,
                                     const std::string &extension)
{
    const std::filesystem::path folder = file.parent_path();
    QProcess convert;
    // Joins the error output to the normal one, so the failure messages below show everything the
    // converter said.
    convert.setProcessChannelMode(QProcess::MergedChannels);
    // A profile in the test's own folder keeps the converter away from the user's settings and
    // from an instance that is already running, which could otherwise take over the request.
    convert.start(soffice, {"--headless", "--norestore",
                            "-env:UserInstallation=file://" + QString::fromStdString((folder / "profile").string()),
                            "--convert-to", format, "--outdir", QString::fromStdString(folder.string()),
                            QString::fromStdString(file.string())});
    if (!convert.waitForFinished(120000) || convert.exitCode() != 0) {
        ADD_FAILURE() << "conversion to " << format.toStdString() << " failed: " << convert.readAll().toStdString();
        return {};
    }
    // The converter writes into the output folder under the same base name, so saved.rtf becomes
    // saved.txt or saved.fodt.
    std::filesystem::path converted = file;
    converted.replace_extension(extension);
    // An exit code of zero doesn't prove that a file was written, so its existence is checked as
    // well.
    EXPECT_TRUE(std::filesystem::exists(converted)) << convert.readAll().toStdString();
    return converted.string();
}

// An independent reader judges the RTF here, where the other tests read it back with the suite's
// own RtfToText.
TEST_F(LogUnitTest, WordProcessorReadsTheSavedFileWithItsLinesAndColours)
{
    const QString soffice = QStandardPaths::findExecutable("soffice");
    if (soffice.isEmpty())
        GTEST_SKIP() << "soffice is not installed (Debian package libreoffice-writer-nogui)";

    // Saved under a dark theme, as a user of one would.
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    const QPalette original = QApplication::palette();
    QApplication::setPalette(dark);
    window.reset();
    window = std::make_unique<TfrmLog>();
    frmLog = window.get();
    QApplication::setPalette(original);

    // The third line mixes a two-byte UTF-8 character with the braces and the backslash that RTF
    // reserves, so an encoding or escaping error changes the text read back.
    const std::vector<std::string> lines{"2026-12-23 09:26:17 Application started",
                                         "2026-12-23 09:26:18 Failed to bind to 10.9.9.9 address",
                                         "2026-12-23 09:26:19 caf\xc3\xa9 {braces} \\backslash"};
    frmLog->OnLog((lines[0] + "\n").c_str());
    Add(QColor(0xFF, 0x00, 0x00), lines[1] + "\n");
    frmLog->OnLog((lines[2] + "\n").c_str());
    frmLog->tmrUpdateTimer();
    const std::filesystem::path saved = dir.path / "saved.rtf";
    frmLog->askSaveFileName = [&](const QString &) { return Target(saved.string()); };
    frmLog->miSaveToFileClick();

    const std::string text = ConvertWithWordProcessor(soffice, saved, "txt:Text (encoded):UTF8", ".txt");
    ASSERT_FALSE(text.empty());
    std::string read = ReadFile(text);
    // The UTF-8 export may begin with a byte order mark, which isn't part of the logged text.
    if (read.rfind("\xef\xbb\xbf", 0) == 0)
        read.erase(0, 3);
    std::string expected;
    for (const std::string &line : lines)
        expected += line + "\n";
    EXPECT_EQ(read, expected);

    // The document as the word processor holds it: the red line in red, the
    // rest in its default colour, nothing in the theme's light grey.
    const std::string document = ConvertWithWordProcessor(soffice, saved, "fodt", ".fodt");
    ASSERT_FALSE(document.empty());
    const std::string xml = ReadFile(document);
    // The flat document format is a single XML file, so a colour can be found by a plain text
    // search without unpacking anything.
    EXPECT_NE(xml.find("fo:color=\"#ff0000\""), std::string::npos);
    EXPECT_EQ(xml.find("#eeeeee"), std::string::npos) << "the theme's text colour reached the page";

    const std::string pdf = ConvertWithWordProcessor(soffice, saved, "pdf", ".pdf");
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(ReadFile(pdf).rfind("%PDF-", 0), 0u);
}

TEST_F(LogUnitTest, SaveDialogOffersRichTextFirstAndRemembersTheFolder)
{
    // A file dialog writes the toolkit's settings file when it goes; a window
    // that never saved must not have one to close.
    EXPECT_EQ(frmLog->findChild<QFileDialog *>(), nullptr);
    // The first call creates the dialog as a child of the window. The steps below count on saving
    // to use this same object, because they answer it through this pointer.
    auto *dialog = frmLog->SaveDialog();
    EXPECT_EQ(frmLog->findChild<QFileDialog *>("saveDialog"), dialog);
    EXPECT_EQ(dialog->nameFilters(), (QStringList{"Rich text files (*.rtf)", "Log files (*.log)",
                                                  "Text files (*.txt)", "Any files (*)"}));
    EXPECT_EQ(dialog->defaultSuffix(), "rtf");
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Where the system has no documents folder, the dialog is expected to start in the home
    // folder.
    if (!QDir(documents).exists())
        documents = QDir::homePath();
    // Compared as canonical paths, so a symbolic link or a trailing slash makes no difference.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(documents).canonicalPath());

    // The real dialog, answered as a user would: its first filter is chosen
    // and a name typed without extension gets ".rtf".
    std::filesystem::create_directory(dir.path / "saved");
    const QString folder = QString::fromStdString((dir.path / "saved").string());
    frmLog->askSaveFileName = [&](const QString &proposed) {
        // RunDialog blocks until the dialog closes, so the answer has to be queued first. The
        // timer of zero then fires inside the dialog's own event loop.
        QTimer::singleShot(0, dialog, [&] {
            EXPECT_EQ(dialog->selectedNameFilter(), "Rich text files (*.rtf)");
            dialog->setDirectory(folder);
            dialog->selectFile("mylog");
            // QFileDialog makes done protected, but it is public in QDialog, and the virtual call
            // still reaches the file dialog's version. The accept call in a later test goes the
            // same way.
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
        });
        return RunDialog(proposed);
    };
    frmLog->OnLog("kept\n");
    frmLog->tmrUpdateTimer();
    frmLog->miSaveToFileClick();
    EXPECT_TRUE(std::filesystem::exists(dir.path / "saved" / "mylog.rtf"));

    // The next save starts where the last one went.
    QString startedIn;
    frmLog->askSaveFileName = [&](const QString &proposed) {
        QTimer::singleShot(0, dialog, [&] {
            // Read as soon as the dialog is running and before it is rejected, so this is the
            // folder it opened in and not one chosen since.
            startedIn = dialog->directory().absolutePath();
            dialog->reject();
        });
        return RunDialog(proposed);
    };
    frmLog->miSaveToFileClick();
    EXPECT_EQ(QDir(startedIn).canonicalPath(), QDir(folder).canonicalPath());
}

// A known extension wins over the filter, in upper case too: log.LOG is plain text. Another
// extension, such as .notes, leaves it to the filter, and where the filter names no form the
// result is rich text.
TEST_F(LogUnitTest, ExtensionOrChosenFilterDecidesTheSavedForm)
{
    using Form = TfrmLog::SaveForm;
    struct Case {
        const char *name;
        const char *filter;
        Form form;
    };
    const Case cases[] = {
        {"log.rtf", "Rich text files (*.rtf)", Form::RichText},  {"log.txt", "Rich text files (*.rtf)", Form::PlainText},
        {"log.LOG", "Any files (*)", Form::PlainText},           {"log.rtf", "Text files (*.txt)", Form::RichText},
        {"log.notes", "Text files (*.txt)", Form::PlainText},    {"log.notes", "Log files (*.log)", Form::PlainText},
        {"log.notes", "Any files (*)", Form::RichText},          {"log", "", Form::RichText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.filter);
        EXPECT_EQ(TfrmLog::FormFor({c.name, c.filter}), c.form);
    }
}

// The view gets the same lines as the logger's file, so a plain save must give the same bytes,
// down to the last line break, the tab and the UTF-8 character.
TEST_F(LogUnitTest, PlainSaveHoldsTheLinesExactlyAsTheLogFile)
{
    CLog *log = CSingleton<CLog>::Instance();
    log->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    ASSERT_EQ(log->SetLogToFile(dir.File("velmora.log")), 0);
    log->Log("first line");
    log->Log("caf\xc3\xa9 {\\b braces}\tand a tab");
    log->Log("two\nlines become one");
    log->SetLogToFile("");
    frmLog->tmrUpdateTimer();
    const std::string logged = ReadFile(dir.File("velmora.log"));
    // Without this, two empty files would compare equal and the test would pass on nothing.
    ASSERT_FALSE(logged.empty());
    for (const char *name : {"saved.txt", "saved.log"}) {
        SCOPED_TRACE(name);
        frmLog->askSaveFileName = [&](const QString &) { return Target(dir.File(name)); };
        frmLog->miSaveToFileClick();
        EXPECT_EQ(ReadFile(dir.File(name)), logged);
    }
}

// Picking a filter has to change the suffix added to a bare name. The three rounds type the same
// name and end in different files, so none of them overwrites an earlier one.
TEST_F(LogUnitTest, TheChosenFilterNamesAFileTypedWithoutExtension)
{
    auto *dialog = frmLog->SaveDialog();
    struct Case {
        const char *filter;
        const char *file;
        bool plain;
    };
    const Case cases[] = {
        {"Text files (*.txt)", "typed.txt", true},
        {"Log files (*.log)", "typed.log", true},
        {"Rich text files (*.rtf)", "typed.rtf", false},
    };
    frmLog->OnLog("2026-12-23 09:26:17 kept\n");
    frmLog->tmrUpdateTimer();
    const QString folder = QString::fromStdString(dir.path.string());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        frmLog->askSaveFileName = [&](const QString &proposed) {
            QTimer::singleShot(0, dialog, [&] {
                dialog->setDirectory(folder);
                QApplication::processEvents(); // the folder's listing, which resets the name
                // As a user does: picks the filter, then types a bare name.
                auto *types = dialog->findChild<QComboBox *>("fileTypeCombo");
                ASSERT_NE(types, nullptr);
                // Setting the index in code doesn't emit the signals that a user's choice does, so
                // both are emitted by hand below; without them the dialog wouldn't learn of the
                // new filter.
                types->setCurrentIndex(types->findText(c.filter));
                emit types->activated(types->currentIndex());
                emit types->textActivated(types->currentText());
                auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
                ASSERT_NE(name, nullptr);
                name->setText("typed");
                static_cast<QDialog *>(dialog)->accept();
            });
            return RunDialog(proposed);
        };
        frmLog->miSaveToFileClick();
        const std::string saved = ReadFile(dir.File(c.file));
        // The plain forms must hold the line unchanged and the rich one must begin with the RTF
        // header, so each file is checked for what it is and for what it isn't.
        EXPECT_EQ(saved == "2026-12-23 09:26:17 kept\n", c.plain) << saved;
        EXPECT_EQ(saved.rfind("{\\rtf1", 0) == 0, !c.plain) << saved;
    }
}

TEST_F(LogUnitTest, SaveIsOnAButtonAndOnCtrlS)
{
    frmLog->show();
    QApplication::setActiveWindow(frmLog);
    // Shortcuts work in the active window, and activation may take the window system a moment, so
    // the test waits before it sends keys.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frmLog));
    int asked = 0;
    frmLog->askSaveFileName = [&](const QString &) {
        ++asked;
        // An empty target means cancelled: the test counts the questions and nothing is written.
        return TfrmLog::SaveTarget{};
    };
    auto *button = Child<QPushButton>(frmLog, "btnSave");
    EXPECT_TRUE(button->isVisible());
    // The ampersand marks the letter for the Alt shortcut and isn't displayed; the escape at the
    // end is a single ellipsis character.
    EXPECT_EQ(button->text(), "&Save log\u2026");
    button->click();
    EXPECT_EQ(asked, 1);
    // Ctrl+S has to work wherever the focus is, including the text view, which handles many keys
    // itself. One click and three key presses make the four questions expected below.
    for (const char *control : {"redMain", "btnClear", "chbAutoScroll"}) {
        SCOPED_TRACE(control);
        QWidget *widget = Child<QWidget>(frmLog, control);
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_S, Qt::ControlModifier);
    }
    EXPECT_EQ(asked, 4);
}

// The timer starts with the first waiting text and stops once the buffer is empty, so an idle
// window causes no wake-ups.
TEST_F(LogUnitTest, TheViewTimerRunsOnlyWhileTextsWait)
{
    auto *timer = frmLog->findChild<QTimer *>("tmrUpdate");
    ASSERT_NE(timer, nullptr);
    frmLog->show();
    QApplication::processEvents();
    EXPECT_FALSE(timer->isActive()) << "idle: no timer";
    int arrived = 0;
    QObject::connect(frmLog, &TfrmLog::textsArrived, frmLog, [&] { ++arrived; });

    // From another thread, as the logger may call: one wake for the batch.
    std::thread([&] { Lines(1, 50); }).join();
    // The thread has ended by now, but its wake-up for the window is still queued. The timer
    // starts when the window's own thread processes that event.
    QApplication::processEvents();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(arrived, 1);
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive(); }, 3000));
    EXPECT_EQ(ViewLineCount(), 50);
    // The condition is never true, so this just lets events run for 600 ms to catch a timer that
    // would start again.
    ProcessUntil([] { return false; }, 600);
    EXPECT_FALSE(timer->isActive()) << "nothing waits, nothing runs";

    Lines(51, 51);
    QApplication::processEvents();
    // A new batch after the buffer ran empty is announced again, hence the second signal.
    EXPECT_EQ(arrived, 2);
    ASSERT_TRUE(ProcessUntil([&] { return ViewLineCount() == 51; }, 3000));
}

// A batch as large as the limit pushes all older lines out, except that an unfinished last line
// still joins the first new text. With "open" in the view and five new texts, the first line shown
// is "opennew 1". With six, the buffer has already dropped "new 1", so it is "opennew 2".
TEST_F(LogUnitTest, ABatchThatFillsTheViewReplacesItWhole)
{
    struct Case {
        const char *name;
        std::string before; // already in the view
        int lines;          // then this many lines in one tick
    };
    const Case cases[] = {
        {"ended lines", "old 1\nold 2\n", 5},
        {"an open line continues", "old 1\nopen", 5},
        {"an open line and one more", "old 1\nopen", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frmLog->btnClearClick();
        frmLog->maxUiLogLines = 5;
        frmLog->OnLog(c.before.c_str());
        frmLog->tmrUpdateTimer();
        for (int i = 1; i <= c.lines; ++i)
            frmLog->OnLog(("new " + std::to_string(i) + "\n").c_str());
        frmLog->tmrUpdateTimer();
        // The buffer keeps the newest five texts; the view, the last five
        // lines of what it held and those texts.
        std::string sent = c.before;
        // The first text that survives in the buffer: 1 for a batch of five, 2 for a batch of six.
        for (int i = std::max(1, c.lines - 4); i <= c.lines; ++i)
            sent += "new " + std::to_string(i) + "\n";
        std::vector<std::string> all;
        // Splits at the line breaks. The last text sent ends with one, so find succeeds each time
        // and the loop ends exactly at the end of the string.
        for (size_t from = 0; from < sent.size();) {
            const size_t end = sent.find('\n', from);
            all.push_back(sent.substr(from, end - from));
            from = end + 1;
        }
        const std::vector<std::string> last(all.end() - 5, all.end());
        QStringList shown = view->toPlainText().split('\n');
        // Splitting after the final line break leaves an empty last piece, which isn't a line.
        shown.removeLast();
        std::vector<std::string> lines;
        for (const QString &line : shown)
            lines.push_back(line.toStdString());
        EXPECT_EQ(lines, last);
    }
}

// The folder must stay completely empty, so not even an empty file may be created before the
// answer is known.
TEST_F(LogUnitTest, CancelledSaveWritesNothing)
{
    frmLog->askSaveFileName = [](const QString &) { return TfrmLog::SaveTarget{}; };
    frmLog->miSaveToFileClick();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// A failed save is thrown to the caller and not swallowed, here because the parent folders don't
// exist.
TEST_F(LogUnitTest, FileThatCannotBeWrittenRaisesAnError)
{
    frmLog->askSaveFileName = [this](const QString &) { return Target(dir.File("no/dir/x.log")); };
    EXPECT_THROW(frmLog->miSaveToFileClick(), std::runtime_error);
}

TEST_F(LogUnitTest, TextsFromSeveralThreadsArriveInOrderPerThread)
{
    // Above the 4 * 3000 = 12000 lines sent, so a missing line can't be put down to trimming.
    frmLog->maxUiLogLines = 100000;
    CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    constexpr int threads = 4, perThread = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                CSingleton<CLog>::Instance()->Log("%d:%d\n", t, i);
        });
    Schedule pace(std::chrono::milliseconds(2));
    // These ticks empty the buffer while the threads may still be filling it, which tests the
    // handover between them. The tick after the joins collects what came later.
    for (int tick = 0; tick < 20; ++tick, pace.Next())
        frmLog->tmrUpdateTimer();
    for (auto &worker : workers)
        worker.join();
    frmLog->tmrUpdateTimer();

    const std::vector<std::string> lines = Messages(view->toPlainText().toStdString());
    ASSERT_EQ(lines.size(), size_t{threads * perThread});
    std::vector<int> next(threads, 0);
    for (const std::string &text : lines) {
        const QString line = QString::fromStdString(text);
        const QStringList parts = line.split(':');
        // Messages has removed the time, whose own colons would otherwise add parts to the split.
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        const int t = parts[0].toInt();
        EXPECT_EQ(parts[1].toInt(), next[t]++);
    }
}

// Each round shows the window again, since the one before has hidden it, and gives the focus to
// another control, because a control could consume the key before the window sees it.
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

// The logger outlives the window and holds a plain pointer to it. The window has to clear the
// callback when it goes, or the last Log call here would run into a destroyed object.
TEST_F(LogUnitTest, DestroyedWindowUnregistersItself)
{
    CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    window.reset();
    frmLog = nullptr;
    EXPECT_FALSE(CSingleton<CLog>::Instance()->callbackLog.Assigned());
    CSingleton<CLog>::Instance()->Log("nobody listens");
}

} // namespace
