// The system unit as systemd itself reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "TempDir.h"

namespace {

TEST(ServiceUnitTest, SystemdAcceptsTheUnit)
{
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0)
        GTEST_SKIP() << "Skipped: systemd-analyze is not installed (Debian package systemd)";

    // The unit names the installed program, which a build tree does not
    // have; everything else is checked as shipped.
    std::string unit = ReadFile(VELMORA_SOURCE_DIR "/dist/linux/velmora.service");
    const std::string installed = "\nExecStart=/usr/bin/velmora --headless ";
    const auto at = unit.find(installed);
    ASSERT_NE(at, std::string::npos) << "the unit starts /usr/bin/velmora --headless";
    unit.replace(at, installed.size(), "\nExecStart=" VELMORA_HEADLESS " --headless ");
    TempDir dir;
    const std::string file = dir.File("velmora.service");
    WriteFile(file, unit);

    // The man page comes with the package, not with the build tree.
    FILE *pipe = ::popen((analyze + " verify --man=no '" + file + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // It warns about unknown keys and still exits 0, so any word counts.
    EXPECT_EQ(output, "");
}

} // namespace
