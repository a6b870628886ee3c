/*
 * Tests that GetFileVersionText finds a four-part version in an ELF file's package note and
 * returns an empty text where no usable one exists. The built program, object files with differing
 * notes and inputs of other kinds go through one table.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "FileVersion.h"
#include "TempDir.h"

#ifndef VELMORA_PROGRAM
#error "VELMORA_PROGRAM must name the built program"
#endif

namespace {

const std::string NotesDir = VELMORA_NOTES_DIR;

TEST(FileVersion, TextFromTheFilesPackageNote)
{
    TempDir dir;
    const std::string text = dir.File("text.txt");
    WriteFile(text, "not an ELF file\n");
    const std::string truncated = dir.File("truncated");
    // A 64-bit ELF header takes 64 bytes, so these 100 still look like ELF while the tables behind
    // it are cut short.
    WriteFile(truncated, ReadFile(VELMORA_PROGRAM).substr(0, 100));

    struct Case {
        std::string path;
        std::string version;
    };
    const Case cases[] = {
        {VELMORA_PROGRAM, "0.0.1.0"},
        {NotesDir + "/v10.o", "10.0.19041.1"},
        {NotesDir + "/v65535.o", "65535.0.0.1"},
        {NotesDir + "/two-notes.o", "2.4.6.8"},
        {NotesDir + "/other-name.o", ""},
        {NotesDir + "/three-parts.o", ""},
        {NotesDir + "/too-large.o", ""},
        {NotesDir + "/letters.o", ""},
        {"/bin/sh", ""},
        {text, ""},
        {truncated, ""},
        {dir.File("missing"), ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(GetFileVersionText(c.path), c.version);
    }
}

TEST(FileVersion, NoteSurvivesStrip)
{
    TempDir dir;
    const std::string stripped = dir.File("velmora");
    std::filesystem::copy_file(VELMORA_PROGRAM, stripped);
    // strip rewrites the file in place, hence the copy. A failing strip skips the test.
    if (std::system(("strip " + stripped + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "Skipped: strip is not available";
    EXPECT_EQ(GetFileVersionText(stripped), "0.0.1.0");
}

} // namespace
