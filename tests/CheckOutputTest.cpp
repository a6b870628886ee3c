// What --check prints quotes the settings file, whatever it holds: hostile
// lines come out escaped, and the JSON form is always one valid UTF-8 JSON
// document.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <json/reader.h>
#include <json/value.h>

#include "ChildProcess.h"
#include "GroupCheck.h"
#include "Settings.h"
#include "StderrCapture.h"
#include "TempDir.h"

namespace {

using namespace std::string_literals;

// Runs the settings check over hostile and randomly damaged files and judges what it prints. One
// runner starts the headless program as a child, the other calls CheckSettingsFile in this
// process; both give the same pair of exit status and standard output, so the two can be compared
// byte for byte. The JSON form then passes two readers: jsoncpp in strict mode, output by output,
// and python3 over a whole folder of saved outputs, which adds the UTF-8 check. A folder handed to
// python must therefore hold outputs and nothing else.
struct Outcome {
    // Stays -1, which no check here expects, when the child could not be started or outlived its
    // wait.
    int status = -1;
    std::string out;
};

// Gives back standard output alone; standard error lands in err.txt. Both files are truncated at
// each start, so one directory serves many runs in turn.
Outcome RunHeadless(const std::vector<std::string> &arguments, const TempDir &dir)
{
    // posix_spawn searches no PATH, so this first argument has to be a path to the program.
    std::vector<std::string> args = {VELMORA_HEADLESS};
    args.insert(args.end(), arguments.begin(), arguments.end());
    ChildProcess child(args, SpawnOptions{{}, {}, dir.File("out.txt"), dir.File("err.txt")});
    Outcome run;
    // The wait comes before the read: until the child has ended, out.txt may hold only a part of
    // the output.
    run.status = child.Wait(std::chrono::seconds(60));
    run.out = ReadFile(dir.File("out.txt"));
    return run;
}

// The counterpart of a run with --check --json, without the cost of a process, which is what makes
// thousands of files affordable.
Outcome CheckInProcess(const std::string &file, const TempDir &dir)
{
    StderrCapture errors(dir.File("check-err.txt"));
    // tmpfile's file disappears when it is closed, and the deleter closes it on every way out.
    std::unique_ptr<FILE, int (*)(FILE *)> out(std::tmpfile(), &std::fclose);
    Outcome run;
    run.status = CheckSettingsFile(file, out.get(), true);
    // The file began empty, so the position after the check is the number of bytes it wrote.
    run.out.resize(static_cast<size_t>(std::ftell(out.get())));
    // The stream was just written; C requires a repositioning before it may be read.
    std::rewind(out.get());
    // The second resize cuts the string to what was really read, so a short read leaves no padding
    // NULs.
    run.out.resize(std::fread(run.out.data(), 1, run.out.size(), out.get()));
    return run;
}

// jsoncpp at its strictest; it does not look at the UTF-8 inside strings,
// which python's reader checks below.
std::string StrictJsonError(const std::string &text)
{
    // Empty means accepted; otherwise the result is the reason, so a failed comparison shows it.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // Both ends are passed as pointers, so a raw NUL in the output is parsed as a byte and does
    // not end the text early.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        return errors.empty() ? "not parsed" : errors;
    // Strict mode accepts an array at the root too; the check's output has to be an object.
    return root.isObject() ? "" : "not an object";
}

// Runs python3 over every file of `folder`: each must be UTF-8 (no stray
// bytes, overlong forms or surrogates) holding exactly one JSON document.
// Returns python's complaints, or empty.
std::string PythonRejects(const std::string &folder, const TempDir &dir)
{
    // Kept outside `folder`, where the script would find itself and report its own text as bad
    // JSON.
    const std::string script = dir.File("parse.py");
    // Python's json takes NaN and Infinity by default, hence parse_constant. At most 20 complaints
    // of 200 characters each are printed, so that thousands of failures stay readable.
    WriteFile(script, R"(import json, os, sys
def refuse(name): raise ValueError("not JSON: " + name)
bad = []
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        data = f.read()
    try:
        json.loads(data.decode("utf-8", errors="strict"), parse_constant=refuse)
    except Exception as e:
        bad.append(name + ": " + str(e)[:200])
print("\n".join(bad[:20]), end="")
sys.exit(1 if bad else 0)
)");
    // One process reads the whole folder, and env does the PATH search that posix_spawn does not.
    ChildProcess python({"/usr/bin/env", "python3", script, folder}, SpawnOptions{{}, {}, dir.File("python.txt"), dir.File("python-err.txt")});
    const int status = python.Wait(std::chrono::seconds(120));
    if (status == 0)
        return "";
    // Standard error is added for the case where the script never ran, for instance when env finds
    // no python3.
    return "python3 exit " + std::to_string(status) + ": " + ReadFile(dir.File("python.txt")) + ReadFile(dir.File("python-err.txt"));
}

const std::string HostileFile = R"({ "multicast" : { "bindAddress" : "0.0.0.0", "groups" : [
    "239.1\u0000.1.1", "239.1.1.2)"s + "\0"s + R"(", "\u202e1.1.1.932", "239.1.1.3 \u001b]0;owned\u0007\u001b[2J",
    "239.1.1.4 \u2067label\u2069", "239.1.1.5 )" + "\xff\xfe"s + R"(", "239.1.1.6" ] } })";

// Seven entries: 1 to 4 are refused, three for control characters and one as no address, while 5
// to 7 are joined although two of them carry odd labels. A label is escaped, not a ground for
// refusal.
TEST(CheckOutputTest, HostileLinesAreRefusedOrQuotedEscapedInBothForms)
{
    TempDir dir;
    const std::string file = dir.File("hostile.json");
    WriteFile(file, HostileFile);

    const Outcome text = RunHeadless({"--check", "--settings", file}, dir);
    EXPECT_EQ(text.status, 1) << text.out;
    // Fragments that end in a line break pin the rest of their line; the others leave its tail
    // open.
    const std::string expected[] = {
        "line 1: refused: \"239.1\\x00.1.1\" holds the control character \\u0000, which no group line may hold\n",
        "line 2: refused: \"239.1.1.2\\x00\" holds the control character \\u0000",
        "line 3: refused: \"\\u202e1.1.1.932\" is not a group address",
        "line 4: refused: \"239.1.1.3 \\x1b]0;owned\\x07\\x1b[2J\" holds the control character \\u001b",
        "line 5: IPv4 group 239.1.1.4, label \"\\u2067label\\u2069\"\n",
        "line 6: IPv4 group 239.1.1.5, label \"\\xff\\xfe\"\n",
        "line 7: IPv4 group 239.1.1.6\n",
        "invalid: 7 entries, 3 groups to join, 4 refused\n",
    };
    for (const std::string &line : expected)
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
    for (const std::string &raw : {"\x1b"s, "\0"s, "\x07"s, "\u202e"s, "\u2067"s, "\xff"s})
        EXPECT_EQ(text.out.find(raw), std::string::npos) << "a raw byte of the file reached the output";

    const Outcome json = RunHeadless({"--check", "--json", "--settings", file}, dir);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(StrictJsonError(json.out), "") << json.out;
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(json.out, root)) << json.out;
    ASSERT_EQ(root["lines"].size(), 7u);
    // The parsed value still holds a backslash and x00 as characters: the quoting happens before
    // JSON's own escaping, so a consumer that prints the decoded string sends no control byte to a
    // terminal.
    EXPECT_EQ(root["lines"][0]["text"].asString(), "239.1\\x00.1.1");
    EXPECT_EQ(root["lines"][2]["text"].asString(), "\\u202e1.1.1.932");
    EXPECT_EQ(root["lines"][4]["label"].asString(), "\\u2067label\\u2069");
    EXPECT_EQ(root["lines"][5]["label"].asString(), "\\xff\\xfe");
    EXPECT_EQ(root["summary"]["groups"].asUInt(), 3u);
    // The same through python's reader, which checks the UTF-8 as well.
    std::filesystem::create_directory(dir.File("one"));
    WriteFile(dir.File("one/hostile.out"), json.out);
    EXPECT_EQ(PythonRejects(dir.File("one"), dir), "");
}

// Every way a file can be damaged still gives a document a program can read.
TEST(CheckOutputTest, JsonOutputOfThousandsOfMutatedFilesAlwaysParses)
{
    TempDir dir;
    Settings valid;
    valid.multicast.bindAddress = "192.0.2.1";
    // Different kinds of line, so that the damage meets a label, a source range, a note, a group
    // range, a refused line and non-ASCII text.
    valid.multicast.groups = {"239.1.1.1 first feed", "192.0.2.9@232.1.1.0/30 ranged", "ff3e::1 six", "# note",
                              "239.2.0.1-239.2.0.9", "not a group", "239.3.3.3 Gr\u00fc\u00dfe"};
    const std::string base = valid.ToJsonText();
    // Raw bytes, JSON escapes and bits of syntax. The first needs its s suffix, or the string
    // would be built empty.
    const std::string pieces[] = {
        "\0"s, "\x1b", "\x1b[2J", "\x07", "\r", "\n", "\x7f", "\xff", "\xfe", "\xc0\xaf", "\xe2\x80", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "\xe2\x80\xae", "\xe2\x81\xa7", "\xef\xbb\xbf", "\xc2\x9b", "\\u0000", "\\u001b",
        "\\u202e", "\\u2066", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\ufeff", "\\u2028", "\\", "\"", "\",\"",
        "[", "]", "{", "}", ":", ",", "/*", "//", "1e999", "-", "null", "\t",
    };
    // The seed is fixed and the generator's sequence is set by the standard, so a failing file
    // number names the same file on the next run.
    std::mt19937 random(2026123101);
    // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
    const auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };

    constexpr int Files = 3000;
    const std::string outputs = dir.File("outputs");
    std::filesystem::create_directory(outputs);
    std::vector<std::string> sample;
    int unreadable = 0;
    for (int i = 0; i < Files; ++i) {
        std::string text = base;
        // One file in ten is pure noise of 0 to 399 bytes, not an edited copy.
        if (i % 10 == 9) {
            text.resize(below(400));
            for (char &c : text)
                c = static_cast<char>(random() % 256);
        } else {
            // One to four edits, each made on the result of the one before.
            const size_t edits = 1 + below(4);
            for (size_t e = 0; e < edits; ++e) {
                // Mostly in the group list, which --check quotes line by line.
                const size_t list = std::min(text.find("\"groups\""), text.size());
                // A third of the positions fall anywhere, the rest from the list on. If an earlier
                // edit destroyed the key, `list` is the text's size and the edit lands at the end.
                // The position may equal the size, so the cases that write a byte check it first;
                // erase and insert accept it.
                const size_t at = random() % 3 == 0 ? below(text.size() + 1) : list + below(text.size() - list + 1);
                switch (random() % 5) {
                case 0: // a bit flipped
                    if (at < text.size())
                        text[at] = static_cast<char>(text[at] ^ (1 << below(8)));
                    break;
                case 1: // a byte replaced
                    if (at < text.size())
                        text[at] = static_cast<char>(random() % 256);
                    break;
                case 2: // a part removed
                    text.erase(at, below(12));
                    break;
                case 3: // a hostile piece anywhere
                    text.insert(at, pieces[below(std::size(pieces))]);
                    break;
                default: // a hostile piece after a quote: inside a string, or just outside
                    if (const size_t quote = text.find('"', at); quote != std::string::npos)
                        text.insert(quote + 1, pieces[below(std::size(pieces))]);
                    break;
                }
            }
        }
        const std::string file = dir.File("mutated-" + std::to_string(i) + ".json");
        WriteFile(file, text);
        const Outcome run = CheckInProcess(file, dir);
        ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 3) << run.status;
        unreadable += run.status == 3;
        ASSERT_EQ(StrictJsonError(run.out), "") << "file " << i << ":\n" << run.out;
        WriteFile(outputs + "/" + std::to_string(i) + ".out", run.out);
        // Takes files 0, 200 up to 2800, fifteen in all; their numbers never end in 9, so none is
        // pure noise.
        if (i % 200 == 0)
            sample.push_back(file);
    }
    EXPECT_EQ(PythonRejects(outputs, dir), "");
    // Both kinds occur: damage the reader refuses, and damage inside lines.
    EXPECT_GT(unreadable, Files / 10);
    // Together the bounds ask for more than 300 and fewer than 2700 of 3000. The 300 noise files
    // alone cannot pass the lower one, so edited files must be refused too.
    EXPECT_LT(unreadable, Files - Files / 10);

    // A few of the same files through the program itself give the same output.
    const std::string programOutputs = dir.File("program-outputs");
    std::filesystem::create_directory(programOutputs);
    for (size_t i = 0; i < sample.size(); ++i) {
        const Outcome run = RunHeadless({"--check", "--json", "--settings", sample[i]}, dir);
        EXPECT_EQ(run.out, CheckInProcess(sample[i], dir).out) << sample[i];
        WriteFile(programOutputs + "/" + std::to_string(i) + ".out", run.out);
    }
    EXPECT_EQ(PythonRejects(programOutputs, dir), "");
}

} // namespace
