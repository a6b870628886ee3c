// Every file writer through interrupted and short writes: what reaches the
// file must be the whole text, in order, whatever the system call does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileReplace.h"
#include "Log.h"
#include "MetricsFile.h"
#include "QuerierRecord.h"
#include "SystemCalls.h"
#include "TempDir.h"

namespace {

// The system's write calls, with every other call interrupted before it
// writes anything and every call cut to at most `most` bytes; from
// `fullAfter` bytes on, the disk is full.
class FaultyWrites {
public:
    // With the default limit the disk never fills: SIZE_MAX less what was written stays far above
    // any piece, so `most` alone decides the cut.
    explicit FaultyWrites(size_t most, size_t fullAfter = SIZE_MAX) : most(most), fullAfter(fullAfter) {}

    // The callable holds a pointer to this object, so the object must outlive every use of it;
    // copies share one set of counters.
    WriteCall Write()
    {
        return [this](int fd, const void *data, size_t size) {
            return Call(size, [&](size_t n) { return ::write(fd, data, n); });
        };
    }
    PositionedWriteCall Pwrite()
    {
        return [this](int fd, const void *data, size_t size, off_t offset) {
            return Call(size, [&](size_t n) { return ::pwrite(fd, data, n, offset); });
        };
    }

    int interrupts = 0;
    int shortWrites = 0;

private:
    // `real` takes just the byte count; descriptor, data and offset are captured by the caller's
    // lambda, which lives until this call returns.
    template <class Real>
    ssize_t Call(size_t size, Real real)
    {
        // Every call that writes follows one that was interrupted.
        passes = !passes;
        // `passes` starts out true, so the very first call is interrupted, and even a text that
        // fits one call gives an interrupt to count.
        if (!passes) {
            ++interrupts;
            errno = EINTR;
            return -1;
        }
        // Tested before the subtraction below, which would wrap around if `written` could be past
        // the limit, as when a test lowers `fullAfter`.
        if (written >= fullAfter) {
            errno = ENOSPC;
            return -1;
        }
        // The last piece before the limit is cut to the room left: with 100 and 250 the pieces are
        // 100, 100 and 50, then ENOSPC.
        const size_t n = std::min({size, most, fullAfter - written});
        shortWrites += n < size ? 1 : 0;
        const ssize_t done = real(n);
        // A real failure returns -1, which as a size_t would wreck the total.
        if (done > 0)
            written += static_cast<size_t>(done);
        return done;
    }

    size_t most;

public:
    // Public so that a test can make room on the disk halfway through.
    size_t fullAfter;

private:
    // Counted over all calls through this object, whatever file they go to, so a test needs a new
    // object for a fresh disk.
    size_t written = 0;
    bool passes = true;
};

// A text whose every byte tells its place, so a lost, doubled or moved
// piece shows.
std::string Numbered(size_t size)
{
    std::string text;
    for (size_t line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + " of the text\n";
    // The loop overshoots by up to a line. The cut makes a shorter text the exact start of a
    // longer one, which the full-disk check relies on.
    text.resize(size);
    return text;
}

struct Case {
    const char *name;
    size_t size;
    size_t most;
};

// The order matters: later tests expect the text of the last entry to be what a failed write
// leaves in place. That entry is also the one with no short writes.
const Case cases[] = {
    {"one byte per call", 3000, 1},
    {"odd pieces", 100000, 7},
    {"pieces across a page", 200000, 4097},
    {"a text that fits one call", 900, 65536},
};

TEST(WriteFaultsTest, TheHelperWritesWholeAndStopsAtAFullDisk)
{
    TempDir dir;
    const std::string name = dir.File("plain");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Numbered(c.size);
        FaultyWrites faults(c.most);
        // O_TRUNC keeps the tail of a longer text, such as the 200000 bytes before the last case's
        // 900, from showing after a shorter one.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const WriteOutcome outcome = WriteAll(fd, text, faults.Write());
        ::close(fd);
        EXPECT_EQ(outcome.error, 0);
        EXPECT_EQ(outcome.done, text.size());
        EXPECT_EQ(ReadFile(name), text);
        EXPECT_GT(faults.interrupts, 0);
    }
    FaultyWrites full(100, 250);
    const int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const WriteOutcome outcome = WriteAllAt(fd, Numbered(1000), 0, full.Pwrite());
    ::close(fd);
    EXPECT_EQ(outcome.error, ENOSPC);
    EXPECT_EQ(outcome.done, 250u);
    // The bytes that fitted stay in the file; this helper writes in place and takes nothing back.
    EXPECT_EQ(ReadFile(name), Numbered(250));
}

TEST(WriteFaultsTest, TheSettingsFileIsReplacedWholeInEveryWayItCanBe)
{
    TempDir dir;
    const std::string name = dir.File("velmora.json");
    struct Way {
        const char *name;
        bool unnamed;
        const char *keep;
    };
    for (const Way way : {Way{"unnamed temporary", true, ""}, Way{"named temporary", false, ""},
                          Way{"keeping the old file", true, ".bad"}}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(way.name) + ", " + c.name);
            // Put back for every case, since the previous one replaced it and the kept copy is
            // compared with this text.
            WriteFile(name, "old");
            const std::string text = Numbered(c.size);
            FaultyWrites faults(c.most);
            ReplaceOptions options;
            options.unnamedTemporary = way.unnamed;
            options.keepOldWithSuffix = way.keep;
            options.write = faults.Pwrite();
            const ReplaceResult result = ReplaceFile(name, text, options);
            EXPECT_TRUE(result.written) << result.error;
            EXPECT_EQ(ReadFile(name), text);
            EXPECT_GT(faults.interrupts, 0);
            // Short writes must occur exactly when the text is longer than one piece: 900 bytes
            // with pieces of 65536 go out in one call.
            EXPECT_EQ(faults.shortWrites > 0, c.most < c.size);
            if (!result.keptAs.empty()) {
                EXPECT_EQ(ReadFile(result.keptAs), "old");
                // Removed so that the next case starts without a kept copy.
                std::filesystem::remove(result.keptAs);
            }
        }
    }
}

TEST(WriteFaultsTest, AFullDiskLeavesTheOldSettingsFileAndNoTemporary)
{
    TempDir dir;
    const std::string name = dir.File("velmora.json");
    WriteFile(name, "old");
    // Fifteen pieces of 64 bytes and one of 40 fit, so the failure comes with the new text partly
    // written.
    FaultyWrites full(64, 1000);
    ReplaceOptions options;
    // A named temporary would show up in the directory count below if it were left behind.
    options.unnamedTemporary = false;
    options.write = full.Pwrite();
    const ReplaceResult result = ReplaceFile(name, Numbered(5000), options);
    EXPECT_FALSE(result.written);
    EXPECT_EQ(result.error, std::system_category().message(ENOSPC));
    EXPECT_EQ(ReadFile(name), "old");
    // The one entry is the settings file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

TEST(WriteFaultsTest, TheMetricsFileIsWrittenWholeAndReadableByOthers)
{
    TempDir dir;
    const std::string name = dir.File("velmora.prom");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Numbered(c.size);
        FaultyWrites faults(c.most);
        EXPECT_EQ(ReplaceMetricsFile(name, text, faults.Pwrite()), "");
        EXPECT_EQ(ReadFile(name), text);
        EXPECT_GT(faults.interrupts, 0);
        struct stat info {};
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so the permissions
        // must be 0644 and nothing more.
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
    FaultyWrites full(64, 100);
    // The text is 513 bytes and the disk takes 100, so the write has to fail partway.
    EXPECT_NE(ReplaceMetricsFile(name, "velmora_up 1\n" + Numbered(500), full.Pwrite()), "");
    EXPECT_EQ(ReadFile(name), Numbered(cases[std::size(cases) - 1].size));
}

TEST(WriteFaultsTest, TheQuerierRecordIsWrittenWholeOrNotAtAll)
{
    TempDir dir;
    const std::string name = dir.File("run/queriers-1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Numbered(c.size);
        FaultyWrites faults(c.most);
        EXPECT_TRUE(querier_record::Write(name, text, faults.Pwrite()));
        EXPECT_EQ(ReadFile(name), text);
        EXPECT_GT(faults.interrupts, 0);
    }
    FaultyWrites full(64, 100);
    EXPECT_FALSE(querier_record::Write(name, Numbered(500), full.Pwrite()));
    EXPECT_EQ(ReadFile(name), Numbered(cases[std::size(cases) - 1].size)) << "a record cut short replaced the last whole one";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("run")), {}), 1) << "a temporary file was left";
}

class LogWriteFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        log = CSingleton<CLog>::Instance();
        // A fixed time, read in UTC, gives the same stamps in every run, so two logs can be
        // compared byte for byte.
        log->clock = [] { return CLog::Clock::from_time_t(1798017977); };
        log->problemsToStderr = false;
    }
    void TearDown() override
    {
        log->SetLogToFile("");
        log->write = {};
        CSingleton<CLog>::Destroy();
        ::unsetenv("TZ");
        ::tzset();
    }

    // Logs the same lines into `name`, as one write per line or gathered.
    void LogLines(const std::string &name, bool flushEveryLine, int lines)
    {
        // A failed ASSERT here leaves this helper, not the test that called it.
        ASSERT_EQ(log->SetLogToFile(name), 0);
        log->SetFileOptions(flushEveryLine, 0);
        // The padding grows from 0 to 299 characters and starts over, so line ends fall at varying
        // places within the pieces.
        for (int i = 0; i < lines; ++i)
            log->Log("message %d %s", i, Numbered(static_cast<size_t>(i % 300)).c_str());
        log->Flush();
        log->SetLogToFile("");
    }

    CLog *log = nullptr;
    TempDir dir;
};

TEST_F(LogWriteFaultsTest, LinesReachTheFileWholeAndInOrder)
{
    const std::string expected = dir.File("plain.log");
    for (const bool flushEveryLine : {true, false}) {
        std::filesystem::remove(expected);
        LogLines(expected, flushEveryLine, 400);
        const std::string reference = ReadFile(expected);
        // The padding alone is 49800 characters and the "message" prefixes take it past 50000, so
        // the comparison below can't pass on two empty files.
        ASSERT_GT(reference.size(), 50000u);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (flushEveryLine ? ", a write per line" : ", gathered"));
            const std::string name = dir.File("faulty.log");
            std::filesystem::remove(name);
            FaultyWrites faults(c.most);
            log->write = faults.Write();
            LogLines(name, flushEveryLine, 400);
            // Reset before `faults` goes out of scope, and so that the next reference log is
            // written without faults.
            log->write = {};
            EXPECT_TRUE(ReadFile(name) == reference) << "the file differs from the one written without faults";
            EXPECT_GT(faults.interrupts, 0);
        }
    }
}

TEST_F(LogWriteFaultsTest, LinesThatWaitedForAFullDiskFollowWholeOnceItHasRoom)
{
    const std::string expected = dir.File("plain.log");
    LogLines(expected, true, 50);
    const std::string reference = ReadFile(expected);

    const std::string name = dir.File("faulty.log");
    // Fifty-nine pieces of 13 bytes make 767, a last one of 10 fills the disk.
    FaultyWrites faults(13, 777);
    log->write = faults.Write();
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->SetFileOptions(true, 0);
    for (int i = 0; i < 50; ++i) {
        // The first thirty messages are 755 characters before what the log adds to each, so the
        // disk is full by now and lines are waiting.
        if (i == 30)
            faults.fullAfter = SIZE_MAX; // room again
        log->Log("message %d %s", i, Numbered(static_cast<size_t>(i % 300)).c_str());
    }
    log->Flush();
    log->SetLogToFile("");
    EXPECT_TRUE(ReadFile(name) == reference) << "the file differs from the one written without faults";
}

} // namespace
