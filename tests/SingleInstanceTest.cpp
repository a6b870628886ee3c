// The hand-over between two copies on one settings file, over the real lock
// file and local socket. The second copy runs on its own thread here, as it
// would in its own process, so that the first can answer from its loop.
#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>

#include "SingleInstance.h"
#include "TempDir.h"

namespace {

using Role = SingleInstance::Role;

QString InDir(const TempDir &dir, const std::string &name)
{
    return QString::fromStdString(dir.File(name));
}

// The second copy's claim, run while the first keeps its event loop going.
Role ClaimFromAnotherThread(const QString &settingsFile, bool *activated, QObject *first)
{
    bool seen = false;
    QObject::connect(qobject_cast<SingleInstance *>(first), &SingleInstance::activationRequested, first,
                     [&seen] { seen = true; });
    auto second = std::async(std::launch::async, [settingsFile] {
        SingleInstance instance(settingsFile);
        return instance.Claim(2000);
    });
    while (second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    *activated = seen;
    return second.get();
}

TEST(SingleInstance, ASecondCopyOnTheSameFileHandsOverToTheFirst)
{
    TempDir dir;
    const QString file = InDir(dir, "velmora.json");
    SingleInstance first(file);
    ASSERT_EQ(first.Claim(), Role::First) << first.Error().toStdString();
    EXPECT_TRUE(QFile::exists(file + ".lock"));

    bool activated = false;
    EXPECT_EQ(ClaimFromAnotherThread(file, &activated, &first), Role::HandedOver);
    EXPECT_TRUE(activated);

    // Another spelling of the same file meets the same copy.
    ASSERT_EQ(::symlink(dir.path.c_str(), dir.File("alias").c_str()), 0);
    activated = false;
    EXPECT_EQ(ClaimFromAnotherThread(InDir(dir, "alias/velmora.json"), &activated, &first), Role::HandedOver);
    EXPECT_TRUE(activated);
}

TEST(SingleInstance, CopiesOnDifferentFilesRunSideBySide)
{
    TempDir dir;
    SingleInstance a(InDir(dir, "a.json"));
    SingleInstance b(InDir(dir, "b.json"));
    EXPECT_EQ(a.Claim(), Role::First);
    EXPECT_EQ(b.Claim(), Role::First);
    EXPECT_NE(a.ServerName(), b.ServerName());
}

TEST(SingleInstance, TheLockGoesWithTheCopyAndTheNextStartTakesOver)
{
    TempDir dir;
    const QString file = InDir(dir, "velmora.json");
    {
        SingleInstance first(file);
        ASSERT_EQ(first.Claim(), Role::First);
    }
    EXPECT_FALSE(QFile::exists(file + ".lock"));
    SingleInstance next(file);
    EXPECT_EQ(next.Claim(), Role::First);
}

TEST(SingleInstance, AFolderThatCannotHoldTheLockLeavesTheCopyUnguarded)
{
    TempDir dir;
    const QString file = InDir(dir, "missing-folder/velmora.json");
    SingleInstance instance(file);
    EXPECT_EQ(instance.Claim(), Role::Unguarded);
    EXPECT_TRUE(instance.Error().contains("missing-folder/velmora.json.lock")) << instance.Error().toStdString();
}

} // namespace
