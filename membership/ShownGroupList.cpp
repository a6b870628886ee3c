#include "ShownGroupList.h"

#include <algorithm>

#include "PrintableText.h"

CShownGroupList::CShownGroupList(const std::vector<std::string> &stored)
{
    for (const std::string &line : stored)
        if (!IsPrintableText(line, PrintableTabs::Kept))
            escaped[PrintableText(line, PrintableTabs::Kept)];
    if (escaped.empty())
        return;
    // A plain line that reads as another's escapes ("a\x1b" typed out)
    // joins that line's list, so that each comes back in its own place.
    for (const std::string &line : stored) {
        const bool plain = IsPrintableText(line, PrintableTabs::Kept);
        const auto found = escaped.find(plain ? line : PrintableText(line, PrintableTabs::Kept));
        if (found != escaped.end())
            found->second.push_back(line);
    }
}

std::string CShownGroupList::Text(const std::vector<std::string> &stored)
{
    std::string text;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (i > 0)
            text += '\n';
        if (IsPrintableText(stored[i], PrintableTabs::Kept))
            text += stored[i];
        else
            text += PrintableText(stored[i], PrintableTabs::Kept);
    }
    return text;
}

std::vector<std::string> CShownGroupList::Stored(std::vector<std::string> shownLines) const
{
    if (escaped.empty())
        return shownLines;
    // Two stored lines may show alike; they come back in their order, and a
    // copy made in the editor is the last of them again.
    std::unordered_map<std::string_view, size_t> used;
    for (std::string &line : shownLines) {
        const auto found = escaped.find(line);
        if (found == escaped.end())
            continue;
        size_t &next = used[found->first];
        line = found->second[std::min(next, found->second.size() - 1)];
        ++next;
    }
    return shownLines;
}
