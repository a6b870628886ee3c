// The hand-over between two copies on one settings file, over the real lock
// file and local socket. The second copy runs on its own thread here, as it
// would in its own process, so that the first can answer from its loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <future>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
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

TEST(SingleInstance, AStartWhileTheCopyIsEndingWaitsForItAndRuns)
{
    TempDir dir;
    const QString file = InDir(dir, "velmora.json");
    auto ending = std::make_unique<SingleInstance>(file);
    ASSERT_EQ(ending->Claim(), Role::First);
    ending->StopListening(); // the copy is ending: it no longer answers but holds the lock

    std::atomic<bool> claimed = false;
    auto next = std::async(std::launch::async, [&] {
        SingleInstance instance(file);
        const Role role = instance.Claim(SingleInstance::EndingWait);
        claimed = true;
        return role;
    });
    // The new start waits while the lock is held...
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(claimed) << "it did not wait for the ending copy";
    // ...and runs once the ending copy lets go.
    ending.reset();
    EXPECT_EQ(next.get(), Role::First);
}

TEST(SingleInstance, ACopyThatDoesNotEndInTimeIsNamedWithItsProcess)
{
    TempDir dir;
    const QString file = InDir(dir, "velmora.json");
    SingleInstance ending(file);
    ASSERT_EQ(ending.Claim(), Role::First);
    ending.StopListening();
    auto next = std::async(std::launch::async, [&] {
        SingleInstance instance(file);
        const Role role = instance.Claim(400);
        return std::make_pair(role, instance.Error());
    });
    const auto [role, error] = next.get();
    EXPECT_EQ(role, Role::NoAnswer);
    EXPECT_TRUE(error.contains(QString("process %1").arg(::getpid()))) << error.toStdString();
    EXPECT_TRUE(error.contains("still running")) << error.toStdString();
}

TEST(SingleInstance, AFolderThatCannotHoldTheLockLeavesTheCopyUnguarded)
{
    TempDir dir;
    const QString file = InDir(dir, "missing-folder/velmora.json");
    SingleInstance instance(file);
    EXPECT_EQ(instance.Claim(), Role::Unguarded);
    EXPECT_TRUE(instance.Error().contains("missing-folder/velmora.json.lock")) << instance.Error().toStdString();
}

// Sets or removes an environment variable for its lifetime and puts back
// what was there, also when an assertion ends the test early.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray *value)
        : name(name), saved(qgetenv(name)), had(qEnvironmentVariableIsSet(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had)
            qputenv(name, saved);
        else
            qunsetenv(name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name;
    QByteArray saved;
    bool had;
};

// No runtime folder, and `dir` as the temporary folder.
struct WithoutRuntimeFolder {
    explicit WithoutRuntimeFolder(const TempDir &dir) : tmpValue(QByteArray::fromStdString(dir.path)) {}
    ScopedEnv runtime{"XDG_RUNTIME_DIR", nullptr};
    QByteArray tmpValue;
    ScopedEnv tmp{"TMPDIR", &tmpValue};
};

// Without a runtime folder the socket goes into a folder of the user's own
// in the temporary folder; one that another user could enter or owns is
// never used, so no one else's socket is taken for a running copy.
TEST(SingleInstance, WithoutARuntimeFolderOnlyAPrivateFolderHoldsTheSocket)
{
    TempDir dir;
    const WithoutRuntimeFolder environment(dir);
    const std::string folder = dir.File("velmora-" + std::to_string(::geteuid()));
    const QString file = InDir(dir, "velmora.json");
    {
        SingleInstance first(file);
        ASSERT_EQ(first.Claim(), Role::First) << first.Error().toStdString();
        EXPECT_TRUE(first.ServerName().startsWith(QString::fromStdString(folder + "/")))
            << first.ServerName().toStdString();
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
        bool activated = false;
        EXPECT_EQ(ClaimFromAnotherThread(file, &activated, &first), Role::HandedOver);
        EXPECT_TRUE(activated);
    }
    // A folder others may enter, then a link in its place: not ours alone.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    {
        SingleInstance instance(file);
        EXPECT_EQ(instance.Claim(), Role::Unguarded);
        EXPECT_TRUE(instance.Error().contains("not a folder of this user's alone")) << instance.Error().toStdString();
    }
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(dir.File("elsewhere"));
    std::filesystem::permissions(dir.File("elsewhere"), std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(dir.File("elsewhere"), folder);
    {
        SingleInstance instance(file);
        EXPECT_EQ(instance.Claim(), Role::Unguarded);
    }
}

TEST(SingleInstance, WithoutARuntimeFolderAPrivateFolderOfAnotherUserIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: needs root to give a folder to another user (CI runs as root)";
    TempDir dir;
    const WithoutRuntimeFolder environment(dir);
    const std::string folder = dir.File("velmora-" + std::to_string(::geteuid()));
    // Private to its owner, but the owner is nobody.
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    SingleInstance instance(InDir(dir, "velmora.json"));
    EXPECT_EQ(instance.Claim(), Role::Unguarded);
    EXPECT_TRUE(instance.Error().contains("not a folder of this user's alone")) << instance.Error().toStdString();
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing placed in another user's folder";
}

} // namespace
