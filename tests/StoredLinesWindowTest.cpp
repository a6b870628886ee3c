// The window keeps the lines it read as they were stored, and shows what a
// line holds instead of what it would make the screen show.
#include "WindowFixture.h"

#include <fstream>
#include <sstream>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>

#include "FormJoinReport.h"
#include "FormMemberships.h"
#include "GroupLine.h"
#include "StyledJson.h"

namespace {

using namespace std::string_literals;

// Lines a window must not split, join, trim or turn around, with what each
// would have become had it been split at its CR or separator, or lost its
// byte-order mark.
const std::vector<std::string> &TrickyLines()
{
    static const std::vector<std::string> lines = {
        "239.1.1.1\r239.1.1.2",                         // refused: a CR inside
        "# feeds\r239.1.1.3",                           // a comment, whatever follows the CR
        "\xef\xbb\xbf" "239.1.1.4",                     // refused: a leading U+FEFF
        "239.1.1.5\u2028" "239.1.1.6",                  // refused: a line separator inside
        "# more\u2029" "239.1.1.7",                     // a comment
        "\u202e" "1.1.1.932",                           // refused; shown turned around it reads 239.1.1.1
        "239.1\0.1.1"s,                                 // refused: the NUL stops inet_aton at 239.1
        "239.1.1.8 label\u00a0with no-break space",     // joined
        "239.1.1.9\tdesk 4",                            // joined, a tab before the label
        "239.2.2.2 raw \xff byte",                      // joined; its label is no UTF-8
        "239.2.2.3 \ufdd0\ufffc\U0001F600",             // joined
        "239.2.2.4\r",                                  // joined: a blank at the end, as always
        "",
        "239.2.2.5",
    };
    return lines;
}

size_t Joinable(const std::vector<std::string> &lines)
{
    size_t joinable = 0;
    for (const GroupLine &line : ParseGroupList(lines))
        joinable += line.kind == GroupLineKind::Plain || line.kind == GroupLineKind::Group;
    return joinable;
}

std::string ReadAll(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StoredLinesWindowTest : public WindowFixture {
protected:
    // The settings file holds `groups`, in the file's own escapes where JSON
    // needs them and raw bytes otherwise (the \xff of a label included).
    void Store(const std::vector<std::string> &groups, bool logToFile = false, const std::string &bind = "0.0.0.0")
    {
        Settings stored;
        stored.multicast.bindAddress = bind;
        stored.multicast.groups = groups;
        stored.Logging.LogToFile = logToFile;
        stored.Logging.Flush = true;
        ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    }
    Settings Saved()
    {
        Settings saved;
        EXPECT_EQ(saved.Read(dir.File("velmora.json"), {1920, 1080}), 0);
        return saved;
    }
    std::vector<std::string> SavedGroups() { return Saved().multicast.groups; }
    QPlainTextEdit *GroupsField() { return Child<QPlainTextEdit>(frmMain, "memoGroups"); }
};

TEST_F(StoredLinesWindowTest, CloseWithoutAnEditWritesEveryLineBackByteForByte)
{
    const std::vector<std::string> &lines = TrickyLines();
    ASSERT_EQ(Joinable(lines), 6u);
    Store(lines);
    CreateWindows();
    frmMain->show();

    // One editor line per stored line, each shown with its escapes.
    QPlainTextEdit *field = GroupsField();
    ASSERT_EQ(field->blockCount(), static_cast<int>(lines.size())) << field->toPlainText().toStdString();
    EXPECT_EQ(field->document()->findBlockByNumber(0).text(), "239.1.1.1\\x0d239.1.1.2");
    EXPECT_EQ(field->document()->findBlockByNumber(2).text(), "\\ufeff239.1.1.4");
    EXPECT_EQ(field->document()->findBlockByNumber(3).text(), "239.1.1.5\\u2028239.1.1.6");
    EXPECT_EQ(field->document()->findBlockByNumber(5).text(), "\\u202e1.1.1.932");
    EXPECT_EQ(field->document()->findBlockByNumber(6).text(), "239.1\\x00.1.1");
    EXPECT_EQ(field->document()->findBlockByNumber(8).text(), "239.1.1.9\tdesk 4");
    EXPECT_FALSE(field->toPlainText().contains(QChar(0x202e)));

    frmMain->close();
    const std::vector<std::string> saved = SavedGroups();
    EXPECT_EQ(saved, lines);
    EXPECT_EQ(Joinable(saved), 6u);

    // And again at the next start, with a join in between.
    DestroyWindows();
    appSettings = Settings();
    CreateWindows();
    frmMain->show();
    frmMain->btnUpdateClick();
    frmMain->close();
    EXPECT_EQ(SavedGroups(), lines);
}

TEST_F(StoredLinesWindowTest, AnEditedLineIsTakenAsTypedAndTheOthersStayAsStored)
{
    std::vector<std::string> lines = TrickyLines();
    // The bind address field keeps what it was not asked to change too.
    const std::string bind = "0.0.0.0\0 and more"s;
    Store(lines, false, bind);
    CreateWindows();
    frmMain->show();
    EXPECT_EQ(Child<QLineEdit>(frmMain, "edBindAddress")->text(), "0.0.0.0\\x00 and more");
    QPlainTextEdit *field = GroupsField();

    // The user types a line at the end, and retypes the refused line with
    // its override into the group it seemed to be.
    QTextCursor cursor(field->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText("\n239.3.3.3 new");
    QTextCursor override(field->document()->findBlockByNumber(5));
    override.select(QTextCursor::BlockUnderCursor);
    override.movePosition(QTextCursor::StartOfBlock);
    override.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    override.insertText("239.1.1.1");
    // A copy of an escaped line stands for the same stored line.
    cursor.insertText("\n239.1.1.5\\u2028239.1.1.6");

    frmMain->close();
    lines[5] = "239.1.1.1";
    lines.push_back("239.3.3.3 new");
    lines.push_back(lines[3]);
    EXPECT_EQ(SavedGroups(), lines);
    EXPECT_EQ(Saved().multicast.bindAddress, bind);
}

TEST_F(StoredLinesWindowTest, RefusedLinesShowWhatTheyHoldInTheReportTheRowsAndTheLog)
{
    const std::vector<std::string> lines = {"\u202e" "1.1.1.932", "239.1.1.1 \x1b[2J\x1b]0;owned\x07", "239.4.4.4 \u2067label",
                                            "239.1\0.1.1"s};
    Store(lines, true);
    CreateWindows();
    frmMain->show();
    frmMain->btnUpdateClick();

    auto *report = frmMain->findChild<TfrmJoinReport *>("frmJoinReport");
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return report->isVisible(); }));
    const QString details = Child<QPlainTextEdit>(report, "memoDetails")->toPlainText();
    EXPECT_TRUE(details.contains("line 1 \"\\u202e1.1.1.932\": \"\\u202e1.1.1.932\" is not a group address"))
        << details.toStdString();
    EXPECT_TRUE(details.contains("line 2 \"239.1.1.1 \\x1b[2J\\x1b]0;owned\\x07\": \"239.1.1.1 \\x1b[2J\\x1b]0;owned"
                                 "\\x07\" holds the control character \\u001b"))
        << details.toStdString();
    // As --check says it: the line is refused, not joined as 239.0.0.1.
    EXPECT_TRUE(details.contains("line 4 \"239.1\\x00.1.1\": \"239.1\\x00.1.1\" holds the control character \\u0000"))
        << details.toStdString();
    EXPECT_EQ(Child<QLabel>(report, "lblSummary")->text(), "3 of 4 lines were not joined");
    std::vector<std::string> joined;
    for (const auto &membership : api.memberships)
        joined.push_back(membership.group);
    EXPECT_EQ(joined, std::vector<std::string>{"239.4.4.4"});
    const QString oneLine = QString(details).remove('\n');
    for (const QChar c : oneLine)
        EXPECT_FALSE(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) << static_cast<int>(c.unicode());

    Child<QAction>(frmMain, "actShowMemberships")->trigger();
    auto *grid = Child<QTableView>(frmMain->findChild<TfrmMemberships *>("frmMemberships"), "gridMemberships");
    ASSERT_EQ(grid->model()->rowCount(), 4);
    QStringList cells;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < grid->model()->columnCount(); ++column)
            cells << grid->model()->index(row, column).data().toString();
    EXPECT_TRUE(cells.contains("\\u202e1.1.1.932")) << cells.join(" | ").toStdString();
    EXPECT_TRUE(cells.contains("\\u2067label")) << cells.join(" | ").toStdString();
    for (const QString &cell : cells)
        for (const QChar c : cell)
            EXPECT_FALSE(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
                << cell.toStdString();

    const std::string log = ReadAll(dir.File("velmora.log"));
    EXPECT_NE(log.find("Refused line 1 \"\\u202e1.1.1.932\""), std::string::npos) << log;
    EXPECT_NE(log.find("Refused line 2 \"239.1.1.1 \\x1b[2J\\x1b]0;owned\\x07\""), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\u202e"), std::string::npos);
    frmMain->close();
    EXPECT_EQ(SavedGroups(), lines);
}

} // namespace
