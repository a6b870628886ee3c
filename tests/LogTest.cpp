#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "TempDir.h"

namespace {

struct Receiver {
    std::vector<std::string> texts;
    void OnLog(const char *text) { texts.emplace_back(text); }
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { log = CSingleton<CLog>::Instance(); }
    void TearDown() override
    {
        log->SetLogToFile("");
        CSingleton<CLog>::Destroy();
    }

    CLog *log = nullptr;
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

    log->fileName = "changed";
    CSingleton<CLog>::Destroy();
    log = CSingleton<CLog>::Instance();
    EXPECT_TRUE(log->fileName.empty());
}

TEST_F(LogTest, WithoutFileOrReceiverLoggingDoesNothing)
{
    EXPECT_EQ(log->SetLogToFile(""), -1);
    log->Log("nobody hears %d", 1);
    EXPECT_TRUE(log->fileName.empty());
}

TEST_F(LogTest, ReceiverAndFileGetExactlyTheFormattedTexts)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    const std::string name = dir.File("a.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);

    log->Log("Application started");
    log->Log("%s-%d|", "x", 42);
    log->Log("line\n");
    log->Log("%s", "");

    EXPECT_EQ(receiver.texts, (std::vector<std::string>{"Application started", "x-42|", "line\n", ""}));
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(name), "Application startedx-42|line\n");
}

TEST_F(LogTest, LongMessagesAreCutToTheirFirst2046Bytes)
{
    log->callbackLog.Bind<&Receiver::OnLog>(&receiver);
    const std::string name = dir.File("long.log");
    struct Case {
        size_t length;
        size_t kept;
    };
    for (const Case c : {Case{0, 0}, Case{2045, 2045}, Case{2046, 2046}, Case{2047, 2046}, Case{3000, 2046}}) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(log->SetLogToFile(name), 0);
        std::string message;
        for (size_t i = 0; i < c.length; ++i)
            message += static_cast<char>('a' + i % 26);
        receiver.texts.clear();
        std::filesystem::resize_file(name, 0);

        log->Log("%s", message.c_str());

        ASSERT_EQ(receiver.texts.size(), 1u);
        EXPECT_EQ(receiver.texts[0], message.substr(0, c.kept));
        log->SetLogToFile("");
        EXPECT_EQ(ReadFile(name), message.substr(0, c.kept));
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
    WriteFile(name, "old|");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->Log("one|");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->Log("two");
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(name), "old|one|two");
    EXPECT_TRUE(log->fileName.empty());
}

TEST_F(LogTest, SizeOverflowEmptiesTheFileButKeepsTheCrossingMessage)
{
    const std::string name = dir.File("limit.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->maxFileSize = 10;
    log->flush = true; // so the file can be read between messages

    log->Log("12345");
    log->Log("67890"); // exactly at the limit: kept
    EXPECT_EQ(ReadFile(name), "1234567890");
    log->Log("abc"); // crosses it
    log->Log("d");
    log->SetLogToFile("");
    EXPECT_EQ(ReadFile(name), "abcd");
}

TEST_F(LogTest, FlushMakesEveryTextVisibleAtOnce)
{
    const std::string name = dir.File("flush.log");
    ASSERT_EQ(log->SetLogToFile(name), 0);
    log->flush = true;
    log->Log("now");
    EXPECT_EQ(ReadFile(name), "now");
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
        ASSERT_EQ(std::sscanf(text.c_str(), "<%d:%d>", &t, &i), 2) << text;
        EXPECT_EQ(i, next[t]++) << "out of order for thread " << t;
        expectedFile += text;
    }
    // The file holds the same texts in the same order as the receiver saw them.
    EXPECT_EQ(ReadFile(name), expectedFile);
}

} // namespace
