/*
 * Tests how the program's inputs become file paths and how the folders for them are made.
 * FileLocations::Resolve is driven by a table of plain strings, so the paths in it need not exist
 * on the machine that runs the tests. CreatePrivateFolders works on real folders inside a TempDir,
 * and its effect is read back as mode bits or as an error text. An empty error text means success.
 * The folders it is given have the same shape as those Resolve lists in privateFolders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FileLocations.h"
#include "TempDir.h"

namespace {

struct Case {
    const char *what;
    FileLocations::Inputs inputs;
    const char *settingsFile;
    const char *logFile;
    std::vector<std::string> privateFolders;
};

// The executable lies directly in the second field, /usr/bin, and that match is what makes a case
// count as installed.
FileLocations::Inputs Installed(std::string xdgConfig = "", std::string xdgState = "", std::string option = "")
{
    return {"/usr/bin/velmora", "/usr/bin", "/home/ann/work", "/home/ann", std::move(xdgConfig),
            std::move(xdgState), std::move(option)};
}

// Both XDG values are absolute and would be usable, so a case passes only if Resolve leaves them
// aside for an executable outside /usr/bin.
FileLocations::Inputs Portable(std::string executable, std::string option = "")
{
    return {std::move(executable), "/usr/bin", "/home/ann/work", "/home/ann", "/xdg/config", "/xdg/state",
            std::move(option)};
}

TEST(FileLocations, TheRuleForEachWayOfRunning)
{
    // The log takes the settings file's folder and stem: /tmp/x/mcast.tool gives mcast.json and
    // mcast.log. A relative option is joined to the third input, so /home/ann/work with
    // ../shared/./lab.json becomes /home/ann/shared/lab.json. Only a dot in the last component
    // starts an extension, hence v1.2/groups gives groups.log.
    const Case cases[] = {
        {"build tree: beside the executable, XDG ignored", Portable("/src/velmora/build/app/velmora"),
         "/src/velmora/build/app/velmora.json", "/src/velmora/build/app/velmora.log", {}},
        {"unpacked archive: beside the executable",
         Portable("/opt/velmora-0.0.1.0-Linux-x86_64/bin/velmora"),
         "/opt/velmora-0.0.1.0-Linux-x86_64/bin/velmora.json",
         "/opt/velmora-0.0.1.0-Linux-x86_64/bin/velmora.log", {}},
        {"a bin folder that is not the installed one", Portable("/usr/local/bin/velmora"),
         "/usr/local/bin/velmora.json", "/usr/local/bin/velmora.log", {}},
        {"renamed copy beside itself", Portable("/tmp/x/mcast.tool"), "/tmp/x/mcast.json", "/tmp/x/mcast.log", {}},
        {"installed, XDG unset: the defaults under home", Installed(),
         "/home/ann/.config/velmora/velmora.json", "/home/ann/.local/state/velmora/velmora.log",
         {"/home/ann/.config/velmora", "/home/ann/.local/state/velmora"}},
        {"installed, XDG set", Installed("/cfg", "/var/state/ann/"), "/cfg/velmora/velmora.json",
         "/var/state/ann/velmora/velmora.log", {"/cfg/velmora", "/var/state/ann/velmora"}},
        {"installed, relative XDG values are ignored", Installed("cfg", "./state"),
         "/home/ann/.config/velmora/velmora.json", "/home/ann/.local/state/velmora/velmora.log",
         {"/home/ann/.config/velmora", "/home/ann/.local/state/velmora"}},
        {"installed, reached through a dotted path", {"/usr/bin/../bin/velmora", "/usr/bin", "/", "/home/ann", "", "", ""},
         "/home/ann/.config/velmora/velmora.json", "/home/ann/.local/state/velmora/velmora.log",
         {"/home/ann/.config/velmora", "/home/ann/.local/state/velmora"}},
        {"--settings overrides the installed rule", Installed("/cfg", "/st", "/data/groups.json"),
         "/data/groups.json", "/data/groups.log", {}},
        {"--settings overrides the build-tree rule", Portable("/src/build/app/velmora", "/data/groups.json"),
         "/data/groups.json", "/data/groups.log", {}},
        {"--settings relative to the working folder", Installed("", "", "../shared/./lab.json"),
         "/home/ann/shared/lab.json", "/home/ann/shared/lab.log", {}},
        {"--settings without an extension", Installed("", "", "/data/groups"), "/data/groups",
         "/data/groups.log", {}},
        {"--settings whose extension is .log keeps the two apart", Installed("", "", "/data/groups.log"),
         "/data/groups.log", "/data/groups.log.log", {}},
        {"--settings in a dotted folder", Installed("", "", "/data/v1.2/groups"), "/data/v1.2/groups",
         "/data/v1.2/groups.log", {}},
    };
    for (const Case &c : cases) {
        const FileLocations files = FileLocations::Resolve(c.inputs);
        EXPECT_EQ(files.settingsFile, c.settingsFile) << c.what;
        EXPECT_EQ(files.logFile, c.logFile) << c.what;
        // The order counts here: the configuration folder comes before the state folder. The list
        // is empty whenever the files lie beside the executable or --settings names the place.
        EXPECT_EQ(files.privateFolders, c.privateFolders) << c.what;
    }
}

mode_t ModeOf(const std::string &path)
{
    // Zeroed at the start, so a failed stat yields mode 0 besides the recorded failure, not a
    // random value.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return info.st_mode & 07777;
}

TEST(FileLocations, MissingFoldersAreCreatedPrivateAndExistingOnesKeepTheirMode)
{
    TempDir dir;
    const std::string existing = dir.File("home");
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask; under 077 the folder would start as 0700 and the later
    // check for 0755 would fail. chmod is not subject to it.
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    const std::string config = existing + "/.config/velmora";
    const std::string state = existing + "/.local/state/velmora";

    EXPECT_EQ(CreatePrivateFolders({config, state}), "");
    // Parents made on the way, such as .config, must be as private as the folders that were asked
    // for.
    for (const std::string &created : {existing + "/.config", config, existing + "/.local", state})
        EXPECT_EQ(ModeOf(created), 0700u) << created;
    EXPECT_EQ(ModeOf(existing), 0755u);

    // A second start finds them and changes nothing, even a mode the user set.
    ASSERT_EQ(::chmod(config.c_str(), 0750), 0);
    EXPECT_EQ(CreatePrivateFolders({config, state}), "");
    EXPECT_EQ(ModeOf(config), 0750u);
}

TEST(FileLocations, AFileInTheWayIsReportedWithItsPath)
{
    TempDir dir;
    WriteFile(dir.File("config"), "not a folder");
    // Here the file stands where a parent folder is needed, so the system's own error text is
    // expected. Below, the file is the requested folder itself.
    const std::string error = CreatePrivateFolders({dir.File("config/velmora")});
    EXPECT_NE(error.find(dir.File("config")), std::string::npos) << error;
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;

    const std::string plain = CreatePrivateFolders({dir.File("config")});
    EXPECT_NE(plain.find("not a folder"), std::string::npos) << plain;
}

} // namespace
