/*
 * Checks what the logger makes of a message, when the line reaches the file, and what happens at a
 * size limit, on a full disk, at exit and under many threads. The fixture makes a fresh singleton
 * for each of its tests, in UTC and with a clock that returns the fixture's own time, so whole
 * lines can be compared byte for byte and delays pass without sleeping. The bound receiver has a
 * line at once, while the file may lag until a flush or a close, so the order of logging, flushing
 * and reading matters throughout.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Log.h"
#include "SmallMount.h"
#include "StderrCapture.h"
#include "TempDir.h"

namespace {

// Keeps each text the logger hands out, prefix and line break included, so the number of texts is
// the number of calls. OnLog takes no lock: with several threads logging, it relies on the logger
// to make its calls one at a time.
struct Receiver {
    std::vector<std::string> texts;
    void OnLog(const char *text) { texts.emplace_back(text); }
};

// 2026-12-23 09:26:17 UTC
constexpr std::time_t TestTime = 1798017977;
// Twenty characters: ten for the date, eight for the time and a space after each. The size limits
// in the tests are worked out from it, as in 20 + 4 + 1 = 25 bytes for the line of "1234".
const std::string Prefix = "2026-12-23 09:26:17 ";

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        log = CSingleton<CLog>::Instance();
        // Reads the member at each call, so a test moves the logger's time by changing now. The
        // lambda holds this fixture's address, so the logger must be gone before the fixture is.
        log->clock = [this] { return now; };
    }
    void TearDown() override
    {
        // The file is closed and the logger destroyed while dir and receiver still exist, as the
        // logger may hold a file in the one and the address of the other.
        log->SetLogToFile("");
        CSingleton<CLog>::Destroy();
        ::unsetenv("TZ");
        ::tzset();
    }

    CLog *log = nullptr;
    CLog::Clock::time_point now = CLog::Clock::from_time_t(TestTime);
    TempDir dir;
    Receiver receiver;
};

TEST_F(LogTest, InstanceIsCreatedOnceAndAgainAfterDestroy)
{
    EXPECT_EQ(CSingleton<CLog>::Instance(), log);
    EXPECT_TRUE(log->fileName.empty());
    EXPECT_FALSE(log->flush);
    EXPECT_EQ(log->maxFileSize, 0u);
    EXPECT_FALSE(log->callbackLog.Assigned());

    // A changed field shows that the next instance is a new object; its address could be the same
    // as the old one's. log has to be set again, as TearDown uses it.
    log->fileName = "changed";
    CSingleton<CLog>::Destroy();
    log = CSingleton<CLog>::Instance();
    EXPECT_TRUE(log->fileName.empty());
}

TEST_F(LogTest, LinesWithoutAFileNeverReachALaterOneAndClosingKeepsWhatWasWritten)
{
    EXPECT_EQ(log->SetLogToFile(""), -1);
    log->Log("nobody hears %d", 1);
    const std::string name = dir.File("later.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->Log("heard");
    EXPECT_EQ(log->SetLogToFile(""), -1);
    EXPECT_TRUE(log->fileName.empty());
    log->Log("after the close");
    EXPECT_EQ(ReadFile(name), Prefix + "heard\n");
}

TEST_F(LogTest, EveryMessageBecomesOneLineWithItsLocalTime)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    const std::string name = dir.File("a.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);

    log->Log("Application started");
    log->Log("%s-%d|", "x", 42);
    log->Log("%s", "");
    now += std::chrono::milliseconds(1500); // within the same second the prefix would not move
    log->Log("later");

    const std::vector<std::string> lines{Prefix + "Application started\n", Prefix + "x-42|\n", Prefix + "\n",
                                         "2026-12-23 09:26:18 later\n"};
    EXPECT_EQ(receiver.texts, lines);
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(name), lines[0] + lines[1] + lines[2] + lines[3]);
}

// The lines' own clock is the wall clock as of the last tick: never ahead
// of the exact time, and behind it by a tick at most.
TEST(LogClockTest, LinesAreTimedByTheWallClockOfTheLastTick)
{
    CLog *log = CSingleton<CLog>::Instance();
    // target returns null unless the function object holds exactly a plain function pointer of
    // this type, so a lambda around CoarseNow would fail here. The test does without the fixture
    // because SetUp replaces the clock.
    const auto *clock = log->clock.target<CLog::Clock::time_point (*)()>();
    ASSERT_NE(clock, nullptr) << "a logger's lines are timed by its own clock";
    EXPECT_EQ(*clock, &CLog::CoarseNow);
    CSingleton<CLog>::Destroy();
    for (int i = 0; i < 1000; ++i) {
        // The coarse time is read first: the other way round, a tick between the two readings
        // could put it ahead of the exact one.
        const auto coarse = CLog::CoarseNow();
        const auto exact = CLog::Clock::now();
        ASSERT_LE(coarse, exact);
        ASSERT_LT(exact - coarse, std::chrono::milliseconds(50));
    }
}

TEST_F(LogTest, LineBreaksInsideAMessageCannotSplitItsLine)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    struct Case {
        const char *message;
        const char *line;
    };
    // A run of CR and LF in any mix becomes one space, and a run at the end is dropped. So three
    // LFs between a and b give "a b", while a message of nothing but breaks is all end and comes
    // out empty. Ordinary spaces stay as they are, at both ends too.
    const Case cases[] = {
        {"line\n", "line"},
        {"Socket Error # 19\nNo such device.", "Socket Error # 19 No such device."},
        {"a\r\nb", "a b"},
        {"a\n\n\nb\rc", "a b c"},
        {"\r\n\r\n", ""},
        {"\nlead", " lead"},
        {"  spaced  ", "  spaced  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        receiver.texts.clear();
        log->Log("%s", c.message);
        ASSERT_EQ(receiver.texts.size(), 1u);
        EXPECT_EQ(receiver.texts[0], Prefix + c.line + "\n");
    }
}

TEST_F(LogTest, WhatWouldSteerATerminalOrAViewerIsWrittenEscapedAndOnlyOnce)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    const std::string name = dir.File("escaped.log");
    log->flush = true;
    ASSERT_EQ(log->SetLogToFile(name), 0);
    struct Case {
        std::string message;
        std::string line;
    };
    // Control bytes, the tab among them, and bytes that are not valid UTF-8 are escaped one by one
    // in hex, as the unfinished sequence e2 80 shows. Characters that change the text direction
    // are escaped by code point, while valid letters outside ASCII pass. A backslash is left
    // alone, which keeps escaped text from being escaped twice.
    const Case cases[] = {
        {"label \x1b]0;owned\x07\x1b[2J", "label \\x1b]0;owned\\x07\\x1b[2J"},
        {"\u202e1.1.1.932 and \u2066isolated\u2069", "\\u202e1.1.1.932 and \\u2066isolated\\u2069"},
        {"label \xff\xfe\xe2\x80", "label \\xff\\xfe\\xe2\\x80"},
        {"tab\there", "tab\\x09here"},
        // A quote escaped by its writer is not escaped again.
        {"Refused line 1 \"\\u202e1.1.1.932\": \"\\x1b\"", "Refused line 1 \"\\u202e1.1.1.932\": \"\\x1b\""},
        {"Gr\u00fc\u00dfe \u4e2d", "Gr\u00fc\u00dfe \u4e2d"},
    };
    std::string file;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        receiver.texts.clear();
        log->Log("%s", c.message.c_str());
        ASSERT_EQ(receiver.texts.size(), 1u);
        EXPECT_EQ(receiver.texts[0], Prefix + c.line + "\n");
        file += Prefix + c.line + "\n";
    }
    EXPECT_EQ(ReadFile(name), file);

    // Escapes that outgrow a line end before the one that would not fit whole.
    receiver.texts.clear();
    // Each ESC byte grows to four characters and the limit applies to the escaped text, so a
    // quarter as many escapes fit, rounded down. With a limit of 2046 that is 511 escapes or 2044
    // bytes, the last two bytes staying unused.
    log->Log("%s", std::string(CLog::MaxTextLength, '\x1b').c_str());
    ASSERT_EQ(receiver.texts.size(), 1u);
    std::string whole;
    for (int i = 0; i < CLog::MaxTextLength / 4; ++i)
        whole += "\\x1b";
    EXPECT_EQ(receiver.texts[0], Prefix + whole + "\n");
}

TEST_F(LogTest, LocalTimeFollowsTheTimeZone)
{
    // POSIX zone strings need no zone database.
    struct Case {
        const char *zone;
        const char *prefix;
    };
    // A second apart: the logger reuses the prefix within one second.
    now += std::chrono::seconds(100);
    // A POSIX offset is what is added to local time to get UTC, so XST-3 lies three hours ahead:
    // 09:27:58 becomes 12:27:58. YST+10 lies ten behind, and 09:27:59 becomes 23:27:59 of the day
    // before, so the date must follow the zone too.
    for (const Case c : {Case{"UTC", "2026-12-23 09:27:57 "}, Case{"XST-3", "2026-12-23 12:27:58 "},
                         Case{"YST+10", "2026-12-22 23:27:59 "}}) {
        SCOPED_TRACE(c.zone);
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
        receiver.texts.clear();
        log->Log("x");
        ASSERT_EQ(receiver.texts.size(), 1u);
        EXPECT_EQ(receiver.texts[0], std::string(c.prefix) + "x\n");
        now += std::chrono::seconds(1);
    }
}

TEST_F(LogTest, LongMessagesAreCutToTheirFirst2046BytesBeforeThePrefix)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    const std::string name = dir.File("long.log");
    struct Case {
        size_t length;
        size_t kept;
    };
    // kept leaves out the prefix and the line break, so the longest line here takes 20 + 2046 + 1
    // = 2067 bytes.
    for (const Case c : {Case{0, 0}, Case{2045, 2045}, Case{2046, 2046}, Case{2047, 2046}, Case{3000, 2046}}) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(log->SetLogToFile(name), 0);
        std::string message;
        for (size_t i = 0; i < c.length; ++i)
            message += static_cast<char>('a' + i % 26);
        receiver.texts.clear();
        // The file still holds the last case's line, so it is emptied while the logger has it
        // open. The comparison below then holds only if writes go to the file's present end; a
        // remembered position would leave a gap of zero bytes in front.
        std::filesystem::resize_file(name, 0);

        log->Log("%s", message.c_str());

        const std::string line = Prefix + message.substr(0, c.kept) + "\n";
        ASSERT_EQ(receiver.texts.size(), 1u);
        EXPECT_EQ(receiver.texts[0], line);
        log->SetLogToFile("");
        EXPECT_EQ(ReadFile(name), line);
    }
}

TEST_F(LogTest, FileThatCannotBeOpenedLeavesNoFile)
{
    const std::string missing = dir.File("no/such/dir/x.log");
    EXPECT_EQ(log->SetLogToFile(missing), -1);
    EXPECT_TRUE(log->fileName.empty());
    log->Log("lost");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(LogTest, OpeningTheOpenFileAgainAppends)
{
    const std::string name = dir.File("again.log");
    WriteFile(name, "old\n");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->Log("one");
    // "one" may still wait in the buffer here. Opening the same name has to write it out first, or
    // it would be lost or land after "two".
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->Log("two");
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(name), "old\n" + Prefix + "one\n" + Prefix + "two\n");
    EXPECT_TRUE(log->fileName.empty());
}

TEST_F(LogTest, LineThatWouldPassTheLimitMovesTheFileAsideAndStartsTheNext)
{
    const std::string name = dir.File("limit.log"), rotated = name + CLog::RotatedSuffix;
    ASSERT_EQ(log->SetLogToFile(name), 0);
    // Two lines of 20 + 4 + 1 bytes fill the limit exactly.
    log->SetFileOptions(true, 50); // flushed, so the file can be read between messages

    log->Log("1234");
    log->Log("5678"); // exactly at the limit: kept
    EXPECT_EQ(ReadFile(name), Prefix + "1234\n" + Prefix + "5678\n");
    EXPECT_FALSE(std::filesystem::exists(rotated));
    // The size is checked before a line is written: 25 + 25 = 50 stays, but 24 more would make 74,
    // so the file moves aside and the line goes whole into the new one.
    log->Log("abc"); // would pass it
    log->Log("d");
    EXPECT_EQ(ReadFile(rotated), Prefix + "1234\n" + Prefix + "5678\n");
    EXPECT_EQ(ReadFile(name), Prefix + "abc\n" + Prefix + "d\n");
    log->Log("0123456789"); // 24 + 22 + 31 bytes: the older generation gives way
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(rotated), Prefix + "abc\n" + Prefix + "d\n");
    EXPECT_EQ(ReadFile(name), Prefix + "0123456789\n");
}

TEST_F(LogTest, SizeLimitCountsWhatTheFileHeldWhenOpened)
{
    const std::string name = dir.File("held.log"), rotated = name + CLog::RotatedSuffix;
    WriteFile(name, std::string(40, 'x') + "\n");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->SetFileOptions(true, 66);

    log->Log("1234"); // 41 + 25 bytes: exactly at the limit, kept
    EXPECT_EQ(ReadFile(name), std::string(40, 'x') + "\n" + Prefix + "1234\n");
    log->Log("5"); // would pass it: the new file starts with this line
    EXPECT_EQ(ReadFile(name), Prefix + "5\n");
    EXPECT_EQ(ReadFile(rotated), std::string(40, 'x') + "\n" + Prefix + "1234\n");
    // A line longer than the limit still gets a file of its own.
    const std::string longer(100, 'L');
    // This line takes 121 bytes against a limit of 66. The file with "5" moves aside for it, then
    // it is written whole into the empty file. "6" moves it aside in turn, so "5" is no longer in
    // either file.
    log->Log("%s", longer.c_str());
    log->Log("6");
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(rotated), Prefix + longer + "\n");
    EXPECT_EQ(ReadFile(name), Prefix + "6\n");
}

// Many lines of all lengths at a small limit, flushed or buffered: the two
// generations together are exactly the latest lines, in order, and hold
// more than one limit's worth, so only lines older than that are gone.
TEST_F(LogTest, RotationLosesNothingBeyondTheKeptGeneration)
{
    const std::string name = dir.File("many.log"), rotated = name + CLog::RotatedSuffix;
    constexpr uint32_t Limit = 700;
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "buffered");
        std::filesystem::remove(name);
        std::filesystem::remove(rotated);
        ASSERT_EQ(log->SetLogToFile(name), 0);
        log->SetFileOptions(flushed, Limit);
        std::string all;
        for (int i = 0; i < 500; ++i) {
            // The dots run from 0 to 89, so the longest line is 20 + 3 + 89 + 1 = 113 bytes, well
            // below the limit: no line needs a file larger than that.
            const std::string text = std::to_string(i) + std::string(static_cast<size_t>(i * 7 % 90), '.');
            log->Log("%s", text.c_str());
            all += Prefix + text + "\n";
        }
        log->SetLogToFile("");
        const std::string older = ReadFile(rotated), current = ReadFile(name);
        EXPECT_LE(older.size(), Limit);
        EXPECT_LE(current.size(), Limit);
        const std::string kept = older + current;
        // A file moves aside only when the next line would pass the limit, so the older file plus
        // the first line of the current one already exceed 700 bytes.
        EXPECT_GT(kept.size(), Limit);
        ASSERT_GE(all.size(), kept.size());
        EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
        EXPECT_EQ(kept.rfind(Prefix, 0), 0u) << "both files start at a line's start";
        EXPECT_EQ(current.rfind(Prefix, 0), 0u);
    }
}

TEST_F(LogTest, FileThatCannotMoveAsideStartsAfreshAndSaysSo)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    log->problemsToStderr = false;
    const std::string name = dir.File("stuck.log");
    // A folder in the way of the rotated name: the rename fails.
    std::filesystem::create_directories(name + CLog::RotatedSuffix + "/inside");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->SetFileOptions(true, 50);
    log->Log("1234");
    log->Log("5678");
    receiver.texts.clear();
    // 50 + 24 bytes pass the limit, but a file cannot be renamed over a folder. The logger empties
    // the file instead, so the size limit holds at the cost of the two earlier lines.
    log->Log("abc");
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(name), Prefix + "abc\n");
    ASSERT_EQ(receiver.texts.size(), 2u);
    EXPECT_EQ(receiver.texts[0], Prefix + "abc\n");
    EXPECT_EQ(receiver.texts[1].rfind(Prefix + "The log file " + name + " cannot be moved to " + name + ".1: ", 0), 0u)
        << receiver.texts[1];
    EXPECT_NE(receiver.texts[1].find("; it starts empty\n"), std::string::npos) << receiver.texts[1];
}

// A small tmpfs of the test's own, filled up: the failure is reported once,
// its end once, and the lines that waited reach the file whole and in order.
TEST_F(LogTest, FileOnAFullDiskIsReportedOnceAndOnceMoreWhenItWorksAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: mounting a small tmpfs needs root";
    const SmallMount small(dir.File("small"), "size=64k");
    if (!small.mounted)
        GTEST_SKIP() << "Skipped: cannot mount a tmpfs here";
    const std::string name = small.path + "/full.log", filler = small.path + "/filler";

    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "buffered");
        std::filesystem::remove(name);
        ASSERT_EQ(FillUp(filler), ENOSPC);
        log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
        receiver.texts.clear();
        ASSERT_EQ(log->SetLogToFile(name), 0);
        log->SetFileOptions(flushed, 0);
        StderrCapture capture(dir.File("stderr.txt"));
        std::string expected;
        for (int i = 0; i < 5; ++i) {
            log->Log("waiting %d", i);
            expected += Prefix + "waiting " + std::to_string(i) + "\n";
            // Each call passes a later time, which lets the buffered round try the full disk again
            // as well. The five calls together must still give a single report.
            log->FlushIfDue(now + std::chrono::seconds(1 + i));
        }
        const std::string failure = "The log file " + name
            + " cannot be written: No space left on device; its lines wait in memory until it can";
        std::filesystem::resize_file(filler, 0);
        log->Log("space again");
        expected += Prefix + "space again\n";
        log->Flush();
        log->Log("and on");
        expected += Prefix + "and on\n";
        log->Flush();
        const std::string errors = capture.Stop();

        const std::string recovery = "The log file " + name + " is written again";
        EXPECT_EQ(errors, "velmora: " + failure + "\nvelmora: " + recovery + "\n");
        std::vector<std::string> problems;
        for (const std::string &text : receiver.texts)
            if (text.find("The log file ") != std::string::npos)
                problems.push_back(text.substr(CLog::PrefixLength)); // the time of the call that found it
        // Both reports go to stderr and to the receiver but not into the file, so expected holds
        // neither of them.
        EXPECT_EQ(problems, (std::vector<std::string>{failure + "\n", recovery + "\n"}));
        EXPECT_EQ(receiver.texts.size(), 7u + 2u) << "every line, and the two reports";
        log->SetLogToFile("");
        EXPECT_EQ(ReadFile(name), expected);
    }
}
// A full disk that lasts past 1 MiB of lines, with the file opened again
// meanwhile (as a reload does): the first lines up to the limit wait and
// reach the file in order, the ones past it are counted once space returns.
TEST_F(LogTest, FullDiskKeepsUpToOneMebibyteOfLinesAndCountsTheRest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: mounting a small tmpfs needs root";
    const SmallMount small(dir.File("small"), "size=4m");
    if (!small.mounted)
        GTEST_SKIP() << "Skipped: cannot mount a tmpfs here";
    const std::string name = small.path + "/full.log", filler = small.path + "/filler";
    ASSERT_EQ(FillUp(filler), ENOSPC);
    ASSERT_EQ(log->SetLogToFile(name), 0);
    StderrCapture capture(dir.File("stderr.txt"));
    // 1,500 lines of 1,000 bytes each, prefix and line break included.
    constexpr int Lines = 1500;
    std::vector<std::string> lines;
    for (int i = 0; i < Lines; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%05d ", i);
        // 20 bytes of prefix, 6 for the number and its space, 973 of filling and 1 line break make
        // 1000. The logger adds prefix and line break itself, so the call below strips them.
        lines.push_back(Prefix + text + std::string(1000 - Prefix.size() - 7, 'x') + "\n");
        log->Log("%s", lines.back().substr(Prefix.size(), lines.back().size() - Prefix.size() - 1).c_str());
        // Tried at every 64 KiB that gathers, whatever the clock says.
        if (i == Lines / 2) {
            ASSERT_EQ(log->SetLogToFile(name), 0);
        }
    }
    std::filesystem::remove(filler);
    log->Flush();
    const std::string errors = capture.Stop();

    const std::string text = ReadFile(name);
    ASSERT_EQ(text.size() % 1000, 0u) << "a line cut";
    const size_t kept = text.size() / 1000;
    std::string expected;
    for (size_t i = 0; i < kept; ++i)
        expected += lines[i];
    EXPECT_TRUE(text == expected) << "not the first lines in order; " << kept << " lines, the first:\n"
                                  << text.substr(0, 2000);
    // The limit holds 1048 whole lines of 1000 bytes. The upper bound allows 64 KiB more, up to
    // 1114 lines, so between 386 and 452 of the 1500 are lost and must be counted in the recovery
    // report.
    EXPECT_GE(kept * 1000, 1024u * 1024 - 1000) << "less than the limit waited";
    EXPECT_LE(kept * 1000, 1024u * 1024 + 64 * 1024) << "more than the limit waited";
    EXPECT_EQ(errors, "velmora: The log file " + name
                          + " cannot be written: No space left on device; its lines wait in memory until it can\n"
                            "velmora: The log file " + name + " is written again; "
                          + std::to_string(Lines - kept) + " lines were lost meanwhile\n");
}

TEST_F(LogTest, FlushOnMakesEveryLineVisibleAtOnce)
{
    const std::string name = dir.File("flush.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->SetFileOptions(true, 0);
    EXPECT_TRUE(log->flush);
    log->Log("now");
    EXPECT_EQ(ReadFile(name), Prefix + "now\n");
    log->Log("and now");
    EXPECT_EQ(ReadFile(name), Prefix + "now\n" + Prefix + "and now\n");
}

TEST_F(LogTest, FlushOffStillGetsEveryLineIntoTheFileWithinOneSecond)
{
    const std::string name = dir.File("late.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    const CLog::Clock::time_point start = now;
    log->Log("first");
    EXPECT_EQ(ReadFile(name), "") << "without flush the line may wait in the buffer";

    // The loop's periodic call: not before the delay, at once after it.
    log->FlushIfDue(start + CLog::FlushDelay - std::chrono::milliseconds(1));
    EXPECT_EQ(ReadFile(name), "");
    log->FlushIfDue(start + CLog::FlushDelay);
    EXPECT_EQ(ReadFile(name), Prefix + "first\n");
    log->FlushIfDue(start + std::chrono::seconds(5)); // nothing left: harmless

    // Without a loop, the next line flushes what has waited long enough.
    log->Log("second");
    EXPECT_EQ(ReadFile(name), Prefix + "first\n");
    // The delay counts from "second". Once it has passed, "third" triggers the write and goes out
    // with it, though it has not waited itself.
    now += CLog::FlushDelay;
    log->Log("third");
    EXPECT_EQ(ReadFile(name), Prefix + "first\n" + Prefix + "second\n" + Prefix + "third\n");

    // A clock set back does not hold a line back.
    log->Log("fourth");
    // An hour before the line's own time the wait comes out negative. It has to count as due, or
    // the line would stay in memory until the clock caught up.
    log->FlushIfDue(now - std::chrono::hours(1));
    EXPECT_NE(ReadFile(name).find("fourth\n"), std::string::npos);
}

// A program that ends normally, with lines still waiting for their flush,
// loses none of them.
TEST_F(LogTest, LinesThatWaitAtExitStillReachTheFile)
{
    const std::string name = dir.File("exit.log");
    const pid_t child = ::fork();
    if (child == 0) {
        if (log->SetLogToFile(name) != 0)
            ::_exit(10);
        log->Log("first");
        log->Log("last words");
        // exit runs the static destructors and atexit handlers but does not unwind the stack, so
        // TearDown never closes the file here. The lines must be written by what runs at exit;
        // _exit would skip that.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(name), Prefix + "first\n" + Prefix + "last words\n");
}

TEST_F(LogTest, FlushWritesOutWhatWaitsWhateverTheClockSays)
{
    const std::string name = dir.File("forced.log");
    log->Flush(); // no file: harmless
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->Log("waiting");
    EXPECT_EQ(ReadFile(name), "");
    log->Flush();
    EXPECT_EQ(ReadFile(name), Prefix + "waiting\n");
    // Nothing is left to flush: the next line waits for its own delay again.
    log->Flush();
    log->Log("next");
    EXPECT_EQ(ReadFile(name), Prefix + "waiting\n");
    log->Flush();
    EXPECT_EQ(ReadFile(name), Prefix + "waiting\n" + Prefix + "next\n");
}

TEST_F(LogTest, FlushIsDueForLinesOfTheCurrentFileOnly)
{
    const std::string first = dir.File("first.log"), second = dir.File("second.log");
    ASSERT_EQ(log->SetLogToFile(first), 0);
    log->Log("old file");
    ASSERT_EQ(log->SetLogToFile(second), 0); // closing flushed the first file
    EXPECT_EQ(ReadFile(first), Prefix + "old file\n");
    // Ten seconds after "old file": had the logger kept counting from that line, "new file" would
    // be written at once.
    now += std::chrono::seconds(10);
    log->Log("new file");
    EXPECT_EQ(ReadFile(second), "") << "the delay counts from the new file's first line";
    log->FlushIfDue(now + CLog::FlushDelay);
    EXPECT_EQ(ReadFile(second), "2026-12-23 09:26:27 new file\n");
}

TEST_F(LogTest, ClearedReceiverGetsNothing)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    EXPECT_EQ(log->callbackLog.Object(), &receiver);
    log->callbackLog.Clear();
    log->Log("gone");
    EXPECT_TRUE(receiver.texts.empty());
    EXPECT_FALSE(log->callbackLog.Assigned());
}

TEST_F(LogTest, ManyThreadsLoseAndTearNothing)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    const std::string name = dir.File("threads.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    constexpr int threads = 8;
    constexpr int perThread = 2000;

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([this, t] {
            // The fixture's now is read from these threads without a lock of its own; nothing may
            // change it while they run. As it stands still, every line has the same prefix.
            for (int i = 0; i < perThread; ++i)
                log->Log("<%d:%d>", t, i);
        });
    for (auto &worker : workers)
        worker.join();
    log->SetLogToFile("");

    ASSERT_EQ(receiver.texts.size(), size_t{threads * perThread});
    std::map<int, int> next;
    std::string expectedFile;
    for (const std::string &text : receiver.texts) {
        int t = -1, i = -1;
        ASSERT_EQ(text.rfind(Prefix, 0), 0u) << text;
        ASSERT_EQ(std::sscanf(text.c_str() + Prefix.size(), "<%d:%d>", &t, &i), 2) << text;
        // The map starts each thread's counter at 0, so the numbers must come as 0, 1, 2 and on.
        // With the total of 16,000 checked above, a line lost, doubled or out of turn shows up.
        EXPECT_EQ(i, next[t]++) << "out of order for thread " << t;
        expectedFile += text;
    }
    // The file holds the same texts in the same order as the receiver saw them.
    EXPECT_EQ(ReadFile(name), expectedFile);
}

} // namespace
