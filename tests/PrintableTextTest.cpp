// What a text that quotes input looks like once it is safe to show.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <random>
#include <string>

#include "PrintableText.h"

namespace {

using namespace std::string_literals;

// Whether glibc's own UTF-8 decoder takes the whole text.
bool DecodesAsUtf8(const std::string &text)
{
    // A zeroed state is the initial conversion state, so nothing carries over from an earlier
    // text.
    std::mbstate_t state{};
    const char *at = text.data();
    size_t left = text.size();
    while (left > 0) {
        wchar_t point = 0;
        // mbrtowc follows the LC_CTYPE locale, so this function needs the UTF-8 locale that the
        // fixture sets.
        const size_t n = std::mbrtowc(&point, at, left, &state);
        // The value -1 marks an invalid sequence and -2 one that the end of the text cuts short.
        // Both mean the text as a whole is not UTF-8.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
            return false;
        // A NUL character makes mbrtowc return 0 although it takes up one byte. Without this step
        // the loop would stay on it forever.
        const size_t used = n == 0 ? 1 : n;
        at += used;
        left -= used;
    }
    return true;
}

class PrintableTextTest : public ::testing::Test {
protected:
    // The locale is process-wide. If C.UTF-8 is not installed, setlocale returns null and the
    // fatal assertion keeps the test body from running.
    void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

TEST_F(PrintableTextTest, EscapesWhatWouldSteerOrHideTextAndNothingElse)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"239.1.1.1 Gr\u00fc\u00dfe \u05e9\u05dc\u05d5\u05dd \u4e2d", "239.1.1.1 Gr\u00fc\u00dfe \u05e9\u05dc\u05d5\u05dd \u4e2d"},
        {"a\\x1b \\u202e stays", "a\\x1b \\u202e stays"},
        {"239.1\0.1.1"s, "239.1\\x00.1.1"},
        {"\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
        {"a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f"},
        {"\u202e1.1.1.932", "\\u202e1.1.1.932"},
        {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u200e\u200f\u061c",
         "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u200e\\u200f\\u061c"},
        {"\ufeff239.1.1.1\u2028x\u2029y", "\\ufeff239.1.1.1\\u2028x\\u2029y"},
        {"nbsp\u00a0zw\u200b\u2060 nel\u0085 csi\u009b", "nbsp\\u00a0zw\\u200b\\u2060 nel\\u0085 csi\\u009b"},
        {"\ufdd0\ufdef\ufff9\ufffb", "\\ufdd0\\ufdef\\ufff9\\ufffb"},
        // Not UTF-8: stray bytes, a cut sequence, overlong forms, surrogates, past U+10FFFF.
        {"\xff\xfe", "\\xff\\xfe"},
        {"ab\xe2\x80", "ab\\xe2\\x80"},
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80 \xf0\x9f\x98\x80", "\\xf4\\x90\\x80\\x80 \xf0\x9f\x98\x80"},
        {"\xe2\x80\xae\xe2\x80", "\\u202e\\xe2\\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(PrintableText(c.text), c.shown);
        // A text counts as printable exactly when escaping leaves it unchanged. That includes a
        // text which already spells out an escape, because a backslash is not escaped itself.
        EXPECT_EQ(IsPrintableText(c.text), c.text == c.shown);
    }
    // Kept exempts the tab alone: \x01 is still escaped, and by default a tab becomes \x09, as in
    // the table.
    EXPECT_EQ(PrintableText("a\tb", PrintableTabs::Kept), "a\tb");
    EXPECT_TRUE(IsPrintableText("a\tb", PrintableTabs::Kept));
    EXPECT_EQ(PrintableText("a\tb\x01", PrintableTabs::Kept), "a\tb\\x01");
}

TEST_F(PrintableTextTest, AnyBytesBecomeUtf8ThatASecondEscapeLeavesAlone)
{
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(20261231);
    // Bytes weighted towards the troublesome ones.
    const std::string pieces[] = {"a", "9", ".", "\\", "\x1b", "\0"s, "\r", "\xff", "\x80", "\xc2", "\xe2\x80",
                                  "\xe2\x80\xae", "\xef\xbb\xbf", "\xf0\x9f", "\xc3\xa9", "\xed\xa0\x80"};
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            // One time in three a raw byte goes in, otherwise a piece. Cut pieces may complete
            // each other: \xe2\x80 followed by \x80 is a valid character.
            if (random() % 3 == 0)
                text += static_cast<char>(random() % 256);
            else
                text += pieces[random() % std::size(pieces)];
        }
        const std::string shown = PrintableText(text);
        ASSERT_TRUE(DecodesAsUtf8(shown)) << shown;
        ASSERT_TRUE(IsPrintableText(shown)) << shown;
        ASSERT_EQ(PrintableText(shown), shown) << "escaped twice";
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        for (const char c : shown)
            ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << shown;
        // A limit cuts before a whole character or escape.
        const size_t most = random() % (shown.size() + 1);
        // The limit runs from 0 to the full length, both included. The + 1 also avoids a division
        // by zero when the text is empty.
        const std::string cut = PrintableText(text, PrintableTabs::Escaped, most);
        ASSERT_LE(cut.size(), most);
        ASSERT_EQ(shown.compare(0, cut.size(), cut), 0) << cut;
        ASSERT_GT(cut.size() + 6, most) << "no more than one escape short of the limit";
        ASSERT_TRUE(DecodesAsUtf8(cut));
    }
}

} // namespace
