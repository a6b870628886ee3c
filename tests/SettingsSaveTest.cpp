// The settings file through faults: damaged and unreadable files, full and
// read-only file systems, kills in the middle of a save, no descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "FileReplace.h"
#include "Settings.h"
#include "SettingsFile.h"
#include "SmallMount.h"
#include "NonRegularFiles.h"
#include "TempDir.h"

namespace {

// Stages faults around the settings file in a temporary folder and checks both what the calls
// report and what is left on disk. Most tests call Load and then Save on one CSettingsFile,
// because the outcome of the load decides whether that store's first save keeps the old file as a
// backup. Others go straight to Settings::Write or ReplaceFile, which work without such a load.
// Steps that need another user or a lowered limit run in a forked child, which can only answer
// with a small exit status. Folder listings are compared as a whole, so a stray backup or
// temporary file fails a test too.
constexpr ScreenSize FullHd{1920, 1080};
// Serves as user id and group id alike: InChild hands it to setgid and setuid, and the tests give
// it to chown for both owners.
constexpr uid_t Nobody = 65534;

// Every kill costs a fork, which a sanitized build makes slow.
#ifdef VELMORA_SANITIZED
constexpr int Kills = 60;
#else
// Counted per kind of temporary file; the kill test goes through two kinds, so this makes 400
// forks.
constexpr int Kills = 200;
#endif

// Lists the names directly in `dir`, subfolders included but not entered.
std::vector<std::string> Entries(const std::filesystem::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets callers compare the result with a
    // sorted list by ==.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `work` in a child process, as the user "nobody" when `asNobody`;
// the child's exit status is the result, -1 when it did not exit.
int InChild(const std::function<int()> &work, bool asNobody = false)
{
    // The child works on a copy of the memory: what `work` stores through captured references
    // never reaches the parent, and a failed EXPECT in it would not count. So `work` has to return
    // a number that tells what went wrong.
    const pid_t child = ::fork();
    // Both ways out of this branch are _exit, so the child never returns into the test body and
    // runs neither the fixture's destructors nor the exit handlers it shares with the parent.
    if (child == 0) {
        // The group has to change first, since after setuid the process no longer has the right to
        // change it. Status 100 marks a failed switch and lies apart from the codes the tests
        // return.
        if (asNobody && (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            ::_exit(100);
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit status carries only eight bits, so `work` must return 0 to 255. A child ended by a
    // signal gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Settings ManyGroups(size_t count, const std::string &prefix = "239.1.")
{
    Settings settings;
    settings.multicast.groups.clear();
    for (size_t i = 0; i < count; ++i)
        settings.multicast.groups.push_back(prefix + std::to_string(i / 250) + "." + std::to_string(i % 250));
    return settings;
}

// Changes the first match only. A missing match throws, because a fixture that no longer fits the
// written format would otherwise test an undamaged document.
std::string Replaced(std::string text, const std::string &from, const std::string &to)
{
    const auto at = text.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

class SettingsSaveTest : public ::testing::Test {
protected:
    // Must stay declared before `file`, whose initializer calls dir.File; members are built in the
    // order of declaration.
    TempDir dir;
    std::string file = dir.File("velmora.json");
};

// Each damaged document goes through one store: load, first save, second save. The load has to
// name the problem and the coming backup, the first save has to make that backup, and the second
// must leave it alone.
TEST_F(SettingsSaveTest, FileNotReadWholeIsKeptAsBackupAndTheReasonNamed)
{
    const std::string good = ManyGroups(2000).ToJsonText();
    struct Case {
        const char *name;
        std::string text;
        // 2 stands for text that does not parse, 1 for text that parses but holds a value of the
        // wrong kind or range. Both lead to a backup.
        int result;
        // Only looked for within the message, so a case may give just the part that is certain.
        const char *reason;
    };
    // The reported place is where the parser stopped, not where the edit was made: with a comma
    // added after the last group, it is the closing bracket on the next line, 2019. For the text
    // cut in half only "line " is expected, as the exact place depends on the size of the
    // document.
    const Case cases[] = {
        {"missing comma", Replaced(good, "\"Flush\" : false,", "\"Flush\" : false"), 2, "line 4, column 7: Missing ','"},
        {"trailing comma", Replaced(good, "\"239.1.7.249\"\r\n", "\"239.1.7.249\",\r\n"), 2, "line 2019, column 7: Syntax error: value, object or array expected."},
        {"out-of-range number", Replaced(good, "\"AppWidth\" : 350", "\"AppWidth\" : 1e300"), 1,
         "line 13, column 20: \"AppWidth\" holds a value that cannot be read as a 32-bit whole number"},
        {"number among the groups", Replaced(good, "\"239.1.3.17\"", "239"), 1,
         "\"groups\" holds a value that cannot be read as a text"},
        {"cut short", good.substr(0, good.size() / 2), 2, "line "},
        {"only a byte-order mark and spaces", "\xEF\xBB\xBF  \r\n", 2, "line 2, column 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A backup left by the previous case would push this one to ".bak.1" and fail the name
        // checks.
        std::filesystem::remove(file + ".bak");
        WriteFile(file, c.text);

        Settings settings;
        CSettingsFile store;
        EXPECT_EQ(store.Load(settings, file, FullHd), c.result);
        EXPECT_NE(store.LoadProblem().find(c.reason), std::string::npos) << store.LoadProblem();
        // The name is already known after the load, while the damaged file is still in its place.
        EXPECT_EQ(store.BackupName(), file + ".bak");

        ASSERT_EQ(store.Save(settings, file), 0) << store.SaveError();
        EXPECT_EQ(store.KeptAs(), file + ".bak");
        EXPECT_EQ(ReadFile(file + ".bak"), c.text);
        // Read through a new record, so the comparison rests on the file alone and not on what
        // `settings` still holds in memory.
        Settings reloaded;
        EXPECT_EQ(reloaded.Read(file, FullHd), 0);
        EXPECT_EQ(reloaded.ToJsonText(), settings.ToJsonText());
        EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"velmora.json", "velmora.json.bak"}));

        // Only the first save of the run keeps the old file.
        settings.multicast.groups = {"239.9.9.9"};
        // The file now holds what the first save wrote. If the store still wanted to keep the old
        // file, this save would report a second backup.
        ASSERT_EQ(store.Save(settings, file), 0);
        EXPECT_TRUE(store.KeptAs().empty());
        EXPECT_EQ(ReadFile(file + ".bak"), c.text);
    }
}

// Puts older backups beside a damaged file and checks that the load's forecast, the save's report
// and the folder agree on the name, and that each older backup keeps its text.
TEST_F(SettingsSaveTest, KeptFilesAreNeverReplacedTheNextFreeNameIsTaken)
{
    struct Case {
        std::vector<std::string> existing; // suffixes of backups already there
        std::string expected;
    };
    // The first free name is taken, counting from the plain ".bak", not the one after the highest
    // number: ".bak" with ".bak.2" leaves the gap ".bak.1", and ".bak.1" alone leaves ".bak".
    const Case cases[] = {
        {{}, ".bak"},
        {{".bak"}, ".bak.1"},
        {{".bak", ".bak.1"}, ".bak.2"},
        {{".bak", ".bak.2"}, ".bak.1"},
        {{".bak.1"}, ".bak"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        for (const auto &name : Entries(dir.path))
            std::filesystem::remove(dir.File(name));
        // Built from the new file, the new backup and the older ones, then sorted to match the
        // order Entries returns.
        std::vector<std::string> expectedEntries = {"velmora.json", "velmora.json" + c.expected};
        for (const std::string &suffix : c.existing) {
            WriteFile(file + suffix, "older " + suffix);
            expectedEntries.push_back("velmora.json" + suffix);
        }
        std::sort(expectedEntries.begin(), expectedEntries.end());
        const std::string damaged = "{ damaged, with " + std::to_string(c.existing.size()) + " backups";
        WriteFile(file, damaged);

        Settings settings;
        CSettingsFile store;
        EXPECT_EQ(store.Load(settings, file, FullHd), 2);
        EXPECT_EQ(store.BackupName(), file + c.expected) << "the warning names where it goes";
        ASSERT_EQ(store.Save(settings, file), 0) << store.SaveError();
        EXPECT_EQ(store.KeptAs(), file + c.expected);
        EXPECT_EQ(ReadFile(file + c.expected), damaged);
        for (const std::string &suffix : c.existing)
            EXPECT_EQ(ReadFile(file + suffix), "older " + suffix) << suffix << " was replaced";
        EXPECT_EQ(Entries(dir.path), expectedEntries);
    }
}

// A timer that ends the test process instead of letting a blocked open
// hang the suite; off again when it goes.
struct HangGuard {
    // A process has a single alarm, so guards must not be nested: the inner one would replace the
    // outer one's time and cancel it on leaving.
    explicit HangGuard(unsigned seconds) { ::alarm(seconds); }
    ~HangGuard() { ::alarm(0); }
};

// Tries each kind of node at the settings path itself and behind a link, and expects load, save
// and a direct write all to refuse it with the same reason.
TEST_F(SettingsSaveTest, OnlyARegularFileOrNoneIsEverReadOrReplaced)
{
    // One limit for the whole loop. Opening a FIFO in the ordinary way waits until the other end
    // is opened, which nobody does here.
    const HangGuard guard(60);
    for (const SpecialFile &special : SpecialFiles()) {
        // Goes on to the next kind instead of using GTEST_SKIP, which would end the test and lose
        // the kinds that need no root.
        if (special.needsRoot && ::geteuid() != 0) {
            std::printf("[ skipped  ] %s: making a device node needs root\n", special.kind);
            continue;
        }
        for (const bool viaLink : {false, true}) {
            SCOPED_TRACE(std::string(special.kind) + (viaLink ? " through a link" : ""));
            // The node of the previous round may be a folder, hence remove_all.
            for (const auto &name : Entries(dir.path))
                std::filesystem::remove_all(dir.File(name));
            const std::string node = viaLink ? dir.File("node") : file;
            ASSERT_TRUE(special.make(node)) << std::strerror(errno);
            if (viaLink) {
                // The target is relative and is resolved from the link's own folder, so it means
                // the node just made beside it.
                ASSERT_EQ(::symlink("node", file.c_str()), 0);
            }
            // Identity and listing are taken before the first load, so a change made by any of the
            // three calls below shows.
            const NodeIdentity before = IdentityOf(node);
            const auto entries = Entries(dir.path);

            Settings settings;
            CSettingsFile store;
            EXPECT_EQ(store.Load(settings, file, FullHd), 2);
            EXPECT_EQ(store.LoadProblem(), special.reason);
            EXPECT_EQ(settings.ToJsonText(), Settings().ToJsonText()) << "the defaults";
            EXPECT_EQ(store.Save(settings, file), 1);
            EXPECT_EQ(store.SaveError(), special.reason);
            EXPECT_TRUE(store.KeptAs().empty());
            // The direct write has no earlier load to warn it, so it must find out for itself that
            // the path is no regular file.
            std::string error;
            EXPECT_EQ(settings.Write(file, error), 1);
            EXPECT_EQ(error, special.reason);

            EXPECT_EQ(IdentityOf(node), before) << "the node is still the one made";
            EXPECT_EQ(Entries(dir.path), entries) << "no backup, no temporary file";
            if (viaLink) {
                EXPECT_TRUE(std::filesystem::is_symlink(file));
            }
        }
    }
}

// The owner's own file at mode 000: the first start keeps it, and the new
// file must be one that the next start can read, or that start would take
// it for damaged again.
TEST_F(SettingsSaveTest, UnreadableModeOverThreeStartsKeepsTheOriginalList)
{
    const std::string original = ManyGroups(2000).ToJsonText();
    WriteFile(file, original);
    ::chmod(file.c_str(), 0);
    // When the tests run unprivileged, the current user already owns the file and mode 000 is
    // enough to lock it out, so no switch is needed.
    const bool asNobody = ::geteuid() == 0;
    if (asNobody) {
        // Root reads anything; the owner's view needs an unprivileged owner.
        ASSERT_EQ(::chown(dir.path.c_str(), Nobody, Nobody), 0);
        // Root created the file, so without this the child would meet another user's file instead
        // of its own.
        ASSERT_EQ(::chown(file.c_str(), Nobody, Nobody), 0);
    }
    // The umask is set inside the child, which fixes the mode expected below (0666 without 022 is
    // 0644) and leaves the test process's own umask as it was.
    const int status = InChild(
        [&] {
            ::umask(022);
            for (int start = 0; start < 3; ++start) {
                // A new record and a new store in each round stand for a new start of the program;
                // nothing but the file carries over.
                Settings settings;
                CSettingsFile store;
                const int loaded = store.Load(settings, file, FullHd);
                // Only the first start may find the file unreadable. The codes add the round to a
                // base, so 21 means that the load of the second start failed.
                if (start == 0 && (loaded != 2 || store.LoadProblem() != "Permission denied"))
                    return 10;
                if (start > 0 && loaded != 0)
                    return 20 + start;
                settings.multicast.groups = {"239.8.8." + std::to_string(start)};
                if (store.Save(settings, file) != 0)
                    return 30 + start;
            }
            return 0;
        },
        asNobody);
    ASSERT_EQ(status, 0) << "10: the first load; 2x: a later load failed; 3x: a save failed";
    EXPECT_EQ(ReadFile(file + ".bak"), original);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The new file must not take over mode 000 from the one it replaces.
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "what a plain create gives under umask 022";
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"velmora.json", "velmora.json.bak"}));
    Settings last;
    ASSERT_EQ(last.Read(file, FullHd), 0);
    EXPECT_EQ(last.multicast.groups, std::vector<std::string>{"239.8.8.2"});
}

// Result 2 alone does not call for a backup: a missing and an empty file give it too, but with an
// empty LoadProblem. An array at the top level even loads with 0 and is replaced without a backup.
TEST_F(SettingsSaveTest, FilesReadWholeOrAbsentAreReplacedWithoutBackup)
{
    struct Case {
        const char *name;
        const char *text; // nullptr: no file
        int result;
    };
    const Case cases[] = {
        {"no file", nullptr, 2},
        {"empty file", "", 2},
        {"byte-order mark", "\xEF\xBB\xBF{\"frmMain\": {\"AppWidth\": 400}}", 0},
        {"not an object", "[1, 2]", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        // Keeps "no file" apart from "empty file"; both end in the same result.
        if (c.text)
            WriteFile(file, c.text);
        Settings settings;
        CSettingsFile store;
        EXPECT_EQ(store.Load(settings, file, FullHd), c.result);
        EXPECT_EQ(store.LoadProblem(), "");
        ASSERT_EQ(store.Save(settings, file), 0);
        EXPECT_TRUE(store.KeptAs().empty());
        EXPECT_EQ(Entries(dir.path), std::vector<std::string>{"velmora.json"});
    }
    // The loop has overwritten its own file by now, so it is written once more to check the value:
    // 400 instead of the default 350 shows that the text after the byte-order mark was read.
    Settings bom;
    WriteFile(file, "\xEF\xBB\xBF{\"frmMain\": {\"AppWidth\": 400}}");
    ASSERT_EQ(bom.Read(file, FullHd), 0);
    EXPECT_EQ(bom.frmMain.AppWidth, 400);
}

// Another user's file that this user may not read: kept by a rename where
// the folder allows it, else the save fails and the file stays.
TEST_F(SettingsSaveTest, UnreadableFileOfAnotherUser)
{
    // Root makes the file, and the child then meets it as the user nobody.
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: a file of another user needs root to set up";
    struct Case {
        const char *name;
        // Decides what the child may do in the folder. Root owns folder and file, so the last
        // digit is the one that applies to nobody.
        mode_t folderMode;
        bool saved;
    };
    const Case cases[] = {
        {"shared folder", 0777, true},
        // The sticky bit lets nobody but the owner rename the file.
        {"sticky shared folder", 01777, false},
        // Rewriting in place would lose the file that is to be kept.
        {"folder that takes no new file", 0555, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &name : Entries(dir.path))
            std::filesystem::remove(dir.File(name));
        const std::string original = ManyGroups(50).ToJsonText();
        // Mode 0600 is set on this right after, so the child's load fails with "Permission denied"
        // although the document itself is undamaged.
        WriteFile(file, original);
        ::chmod(file.c_str(), 0600);
        ::chmod(dir.path.c_str(), c.folderMode);
        const int status = InChild(
            [&] {
                Settings settings;
                CSettingsFile store;
                if (store.Load(settings, file, FullHd) != 2 || store.LoadProblem() != "Permission denied")
                    return 10;
                // A failed save must also say that keeping the old file was the obstacle; any
                // other reason becomes 11, so the parent sees 1 only for the expected refusal.
                const int saved = store.Save(settings, file);
                if (saved != 0 && store.SaveError().find("cannot keep the previous file as " + file + ".bak: ")
                                      == std::string::npos)
                    return 11;
                return saved;
            },
            true);
        ::chmod(dir.path.c_str(), 0755);
        if (c.saved) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(ReadFile(file + ".bak"), original);
            Settings reloaded;
            EXPECT_EQ(reloaded.Read(file, FullHd), 0);
            // The failed load left the defaults in the record, and those are what the child saved.
            EXPECT_EQ(reloaded.ToJsonText(), Settings().ToJsonText());
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(ReadFile(file), original);
            EXPECT_EQ(Entries(dir.path), std::vector<std::string>{"velmora.json"});
        }
    }
}

// Covers two links that lead to no file: one that points to itself, and one into a folder that
// does not exist. Both saves fail, neither link is replaced by a file, and the missing folder is
// not created.
TEST_F(SettingsSaveTest, LinkThatLoopsOrDanglesIntoNothingFailsTheSave)
{
    ASSERT_EQ(::symlink("velmora.json", file.c_str()), 0);
    const std::string chain = dir.File("chain.json");
    ASSERT_EQ(::symlink("missing-folder/velmora.json", chain.c_str()), 0);
    Settings settings;
    std::string error;
    EXPECT_EQ(settings.Write(file, error), 1);
    EXPECT_EQ(error, "Too many levels of symbolic links");
    EXPECT_EQ(settings.Write(chain, error), 1);
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_TRUE(std::filesystem::is_symlink(chain));
    EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"chain.json", "velmora.json"}));
}

TEST_F(SettingsSaveTest, LinkOfAnotherUserInAStickySharedFolderIsNotFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: a link of another user needs root to set up";
    // A link is refused only if three things hold at once: the folder is sticky and open to
    // everyone, the saving user does not own the link, and neither does the folder's owner. The
    // first case meets all three; each later one breaks one of them and is followed.
    struct Case {
        const char *name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool followed;
    };
    // The kernel's protected-links rule, for a save run as root.
    const Case cases[] = {
        {"another user's link in a sticky folder everyone may write to", 01777, 0, Nobody, false},
        {"our own link there", 01777, 0, 0, true},
        {"a link of the folder's owner", 01777, Nobody, Nobody, true},
        {"a folder without the sticky bit", 0777, 0, Nobody, true},
        {"a sticky folder only its group may write to", 01775, 0, Nobody, true},
    };
    const std::string secret = dir.File("secret.json");
    const std::string shared = dir.File("shared");
    const std::string link = shared + "/velmora.json";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(shared);
        // A followed link overwrites this file, so every case starts by writing it again.
        WriteFile(secret, "root only");
        ::chmod(secret.c_str(), 0600);
        ASSERT_TRUE(std::filesystem::create_directory(shared));
        // Set explicitly because create_directory applies the umask, which would usually take away
        // the write bits these cases depend on.
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give the target away.
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        Settings settings;
        std::string error;
        const int status = settings.Write(link, error);
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link itself was replaced";
        if (c.followed) {
            EXPECT_EQ(status, 0) << error;
            // The new document has to arrive in the target, through a link that is still a link.
            EXPECT_EQ(ReadFile(secret), settings.ToJsonText());
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(error, link + " is a link that another user made in a folder everyone may write to; it is "
                                    "not followed");
            EXPECT_EQ(ReadFile(secret), "root only");
            EXPECT_EQ(Entries(shared), std::vector<std::string>{"velmora.json"});
        }
    }
}

// The backup belongs beside the real file and carries its name, real/settings.json.bak; nothing is
// to appear beside the link.
TEST_F(SettingsSaveTest, LinkToADamagedFileKeepsTheLinkAndTheBackupBesideTheTarget)
{
    std::filesystem::create_directory(dir.File("real"));
    const std::string real = dir.File("real/settings.json");
    WriteFile(real, "{ damaged");
    ASSERT_EQ(::symlink("real/settings.json", file.c_str()), 0);
    Settings settings;
    CSettingsFile store;
    EXPECT_EQ(store.Load(settings, file, FullHd), 2);
    EXPECT_EQ(store.BackupName(), real + ".bak");
    ASSERT_EQ(store.Save(settings, file), 0) << store.SaveError();
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(store.KeptAs(), real + ".bak");
    EXPECT_EQ(ReadFile(real + ".bak"), "{ damaged");
    EXPECT_EQ(ReadFile(real), settings.ToJsonText());
}

TEST_F(SettingsSaveTest, OnlyStaleTemporariesOfOurPatternAreRemoved)
{
    // Shows the full pattern once: the file's name, a dot, six letters or digits, and ".tmp". Each
    // name in the list below misses it in one respect, such as five characters, a dash or another
    // base name.
    ASSERT_TRUE(IsTemporaryNameFor("velmora.json.aZ09xY.tmp", "velmora.json"));
    const std::vector<std::string> kept = {
        "velmora.json.backup", // a user's file, six letters and all
        "velmora.json.aZ09x.tmp", "velmora.json.aZ09x-.tmp", "other.json.aZ09xY.tmp", "velmora.json.aZ09xY.tmp~",
    };
    for (const auto &name : kept)
        WriteFile(dir.File(name), "x");
    WriteFile(dir.File("velmora.json.Stale1.tmp"), "left by a killed save");
    // One still held by a save that is running.
    const std::string busy = dir.File("velmora.json.Busy22.tmp");
    WriteFile(busy, "in use");
    // A flock belongs to the open file, not to the process, so this one also stands in the way of
    // a second open made by ReplaceFile in this same process.
    const int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // The clean-up is part of a replacement: Stale1 has to be gone afterwards, and Busy22 stays
    // because its lock is held until after this call.
    ASSERT_TRUE(ReplaceFile(file, "new").written);
    ::close(held);
    std::vector<std::string> expected = kept;
    expected.push_back("velmora.json");
    expected.push_back("velmora.json.Busy22.tmp");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(dir.path), expected);
}

TEST_F(SettingsSaveTest, FaultsOfTheFileSystemLeaveTheOldDocumentWhole)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: mounting a small tmpfs needs root";
    struct Case {
        const char *name;
        const char *options;
        // Runs after the previous document has been written, so the fault strikes the save and not
        // the setup.
        std::function<void(const std::string &mountPoint)> exhaust;
        bool asNobody;
        const char *error;
    };
    // 64 files of 4096 bytes come to 256 KiB, four times what the mount holds. The later writes
    // fail, which is intended and so not checked.
    const auto fillBlocks = [](const std::string &at) {
        // Fill every block; the rest of a partly filled page stays free.
        std::string chunk(4096, 'f');
        for (int i = 0; i < 64; ++i) {
            std::ofstream out(at + "/filler" + std::to_string(i), std::ios::binary);
            out << chunk;
        }
    };
    // Creates empty files until open fails. The bound of 64 only ends the loop if the inode limit
    // does not take effect.
    const auto fillInodes = [](const std::string &at) {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::open((at + "/i" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            ::close(fd);
        }
    };
    const auto readOnly = [](const std::string &at) {
        EXPECT_EQ(::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    };
    // Without write permission on the folder no temporary file can be made, which leaves only
    // writing into the existing file, and the disk is full for that. It must run as nobody,
    // because root is not held back by mode 0555.
    const auto closedFolderNoSpace = [&](const std::string &at) {
        fillBlocks(at);
        EXPECT_EQ(::chown(at.c_str(), Nobody, Nobody), 0);
        EXPECT_EQ(::chown((at + "/velmora.json").c_str(), Nobody, Nobody), 0);
        EXPECT_EQ(::chmod(at.c_str(), 0555), 0);
    };
    const Case cases[] = {
        {"no free block", "size=64k", fillBlocks, false, "No space left on device"},
        {"no free inode", "size=64k,nr_inodes=4", fillInodes, false, "No space left on device"},
        {"read-only file system", "size=64k", readOnly, false, "Read-only file system"},
        {"folder that takes no new file, no space", "size=64k", closedFolderNoSpace, true, "No space left on device"},
    };
    // The user "nobody" must reach the mount point.
    ::chmod(dir.path.c_str(), 0755);
    // The old document is small enough for the empty mount, while the new one with 2000 groups
    // needs more room than the filled one has left.
    const std::string previous = ManyGroups(10).ToJsonText();
    const Settings bigger = ManyGroups(2000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SmallMount small(dir.File("small"), c.options);
        if (!small.mounted)
            GTEST_SKIP() << "Skipped: cannot mount a tmpfs here";
        const std::string target = small.path + "/velmora.json";
        WriteFile(target, previous);
        c.exhaust(small.path);
        // Taken after the fault is set up, so the filler files count as expected entries.
        const auto before = Entries(small.path);

        std::string error;
        // The child fills its own copy of `error`; the parent's stays empty. That is why the
        // reason is compared, and printed if it is wrong, inside the child.
        const int status = InChild(
            [&] {
                const int result = bigger.Write(target, error);
                if (result == 1 && error != c.error)
                    std::fprintf(stderr, "failed with: %s\n", error.c_str());
                return result == 1 && error == c.error ? 1 : result == 1 ? 2 : 0;
            },
            c.asNobody);
        EXPECT_EQ(status, 1) << "1: failed with the expected reason; 2: failed for another reason";
        EXPECT_EQ(ReadFile(target), previous);
        EXPECT_EQ(Entries(small.path), before) << "no temporary file is left";
        ::chmod(small.path.c_str(), 0755);
    }
}

// Kills a process that saves without pause at random moments. After each kill the file must equal
// one of two known documents in full, and one more save must clear what the kills left behind.
TEST_F(SettingsSaveTest, KillsDuringALargeSaveLeaveOneWholeDocumentAndNoLeftover)
{
    // Both texts have the same length and differ only in the prefix, so a mixture could not be
    // told by its size; the comparison of the whole text finds it.
    const std::string firstText = ManyGroups(8000, "239.2.").ToJsonText();
    const std::string secondText = ManyGroups(8000, "239.3.").ToJsonText();
    // The fixed seed repeats the same delays in every run, though the scheduler still decides
    // where a save is hit.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay(0, 2000);
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
        ReplaceOptions options;
        options.unnamedTemporary = unnamed;
        ASSERT_TRUE(ReplaceFile(file, firstText, options).written);
        int kills = 0;
        int leftovers = 0;
        for (int trial = 0; trial < Kills; ++trial) {
            // The child's loop has no end; only the signal stops it. It starts with the second
            // text, so the first save already changes the file written above.
            const pid_t child = ::fork();
            if (child == 0) {
                for (int i = 0;; ++i)
                    ReplaceFile(file, i % 2 ? firstText : secondText, options);
            }
            // A delay near 0 can hit before the first save, a longer one in the middle or between
            // two. The child is then waited for, so nothing writes while the file is read.
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ++kills;
            const std::string text = ReadFile(file);
            ASSERT_TRUE(text == firstText || text == secondText) << "trial " << trial << ": " << text.size() << " bytes";
            // Everything beyond the settings file counts. The sum is only printed, since it
            // depends on timing, and one file that outlives several kills is counted each time.
            leftovers += static_cast<int>(Entries(dir.path).size()) - 1;
        }
        // What a kill left is gone after the next save.
        ASSERT_TRUE(ReplaceFile(file, firstText, options).written);
        EXPECT_EQ(Entries(dir.path), std::vector<std::string>{"velmora.json"});
        std::printf("[ figures  ] %s: %d kills, %d temporary files seen before the next save\n",
                    unnamed ? "unnamed" : "named", kills, leftovers);
    }
}

// The store holds back a descriptor for saving, and this shows that it is used and then held
// again. The limit and the open sockets stay in the child and end with it.
TEST_F(SettingsSaveTest, SaveWorksWithEveryOtherDescriptorTakenBySockets)
{
    const Settings settings = ManyGroups(3000);
    const int status = InChild([&] {
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 10;
        // Has to be made before the sockets take the remaining descriptors, or there would be none
        // left for its reserve.
        CSettingsFile store;
        int sockets = 0;
        while (::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) >= 0)
            ++sockets;
        // EMFILE proves that the limit stopped the loop and not some other error; at least 40
        // sockets show that most of the 64 descriptors were taken by it.
        if (errno != EMFILE || sockets < 40)
            return 11;
        // Without the reserve the save finds no descriptor.
        if (settings.Write(file) != 1)
            return 12;
        if (store.Save(settings, file) != 0)
            return 13;
        // The reserve is held again for the next save.
        if (::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) >= 0)
            return 14;
        // A second save under the same shortage succeeds only if the first one left the reserve
        // usable.
        return store.Save(settings, file) == 0 ? 0 : 15;
    });
    // The codes 10 to 15 follow the order of the steps in the child, so the number names the step
    // that failed.
    EXPECT_EQ(status, 0);
    Settings reloaded;
    EXPECT_EQ(reloaded.Read(file, FullHd), 0);
    EXPECT_EQ(reloaded.multicast.groups, settings.multicast.groups);
}

} // namespace
