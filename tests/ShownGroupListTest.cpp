// The group list as the window's editor shows it, and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShownGroupList.h"

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// A shown line can stand for two stored ones: ESC between a and b shows as a\x1bb, and so does
// that text typed literally. The last case therefore expects position to decide, while the moved
// case expects a\x0db to give back the carriage return at both places it lands.
TEST(ShownGroupListTest, UneditedLinesComeBackAsStoredAndEditedOnesAsTyped)
{
    // Literals are split after \x1b and \xbf because a following b or c would be read as another
    // hex digit. The s suffix keeps the text after the NUL.
    const struct {
        const char *name;
        Lines stored;
        std::string text;  // what the editor shows
        Lines edited;      // the editor's lines after the user
        Lines saved;
    } cases[] = {
        {"plain lines", {"239.1.1.1", "", "239.1.1.2\tdesk"}, "239.1.1.1\n\n239.1.1.2\tdesk",
         {"239.1.1.1", "", "239.1.1.2\tdesk"}, {"239.1.1.1", "", "239.1.1.2\tdesk"}},
        {"hidden characters", {"a\rb", "\xef\xbb\xbf" "c", "d\u2028e", "f\0g"s, "h\xffi"},
         "a\\x0db\n\\ufeffc\nd\\u2028e\nf\\x00g\nh\\xffi", {"a\\x0db", "\\ufeffc", "d\\u2028e", "f\\x00g", "h\\xffi"},
         {"a\rb", "\xef\xbb\xbf" "c", "d\u2028e", "f\0g"s, "h\xffi"}},
        {"moved, edited and copied", {"a\rb", "c\u2028d"}, "a\\x0db\nc\\u2028d",
         {"c\\u2028d", "new", "a\\x0dB", "a\\x0db", "a\\x0db"}, {"c\u2028d", "new", "a\\x0dB", "a\rb", "a\rb"}},
        {"alike shown, each in its place", {"a\x1b" "b", "a\\x1bb", "a\x1b" "b"}, "a\\x1bb\na\\x1bb\na\\x1bb",
         {"a\\x1bb", "a\\x1bb", "a\\x1bb"}, {"a\x1b" "b", "a\\x1bb", "a\x1b" "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CShownGroupList::Text(c.stored), c.text);
        EXPECT_EQ(CShownGroupList(c.stored).Stored(c.edited), c.saved);
    }
}

} // namespace
