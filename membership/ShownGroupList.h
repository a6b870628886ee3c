#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The group list as the window's editor shows it, and the list it stands
// for when it comes back. Each stored line is shown as PrintableText makes
// it (tabs kept): a CR, a line or paragraph separator or a byte-order mark
// stays inside its line as an escape, instead of breaking it in two or
// vanishing in the editor, and a direction override cannot make a refused
// line look like a group. A line that comes back as it was shown is its
// stored line again, byte for byte; an edited line is taken as typed.
class CShownGroupList {
public:
    explicit CShownGroupList(const std::vector<std::string> &stored = {});

    // The editor's text in UTF-8 for the stored lines: the shown lines, each
    // ended by a line break but the last.
    static std::string Text(const std::vector<std::string> &stored);
    // The list for the lines of the editor (in UTF-8, line breaks taken off).
    std::vector<std::string> Stored(std::vector<std::string> shownLines) const;

private:
    // Only lines whose shown text differs from their stored text are here
    // (a list of plain lines costs nothing): the shown text, and the stored
    // lines it stands for, in their order.
    std::unordered_map<std::string, std::vector<std::string>> escaped;
};
