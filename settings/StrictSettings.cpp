/*
 * Checks a settings document against the schema table and collects the mismatches instead of
 * stopping at the first. StrictSettingsProblems parses the text and hands the tree to a Checker,
 * which goes from the root to the groups to their keys, at each level first reporting names the
 * table lacks, then entries that are missing or of the wrong type. Each finding is stored with its
 * byte offset, from which its line and column are counted and the final order is made. The tree
 * and the Checker must therefore come from the same string.
 */
#include "StrictSettings.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>

#include "SettingsSchema.h"

namespace {

using SettingsSchema::Group;
using SettingsSchema::Key;
using SettingsSchema::Kind;

std::string Found(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
        return "null";
    case Json::booleanValue:
        return value.asBool() ? "true" : "false";
    case Json::stringValue:
        return "a string";
    case Json::arrayValue:
        return "a list";
    case Json::objectValue:
        return "an object";
    default:
        // Signed, unsigned and real numbers end up here; asString accepts all three, so the
        // message can quote the value.
        return "a number (" + value.asString() + ")";
    }
}

std::string Expected(const Key &key)
{
    switch (key.kind) {
    case Kind::Text:
        return "a string";
    case Kind::Bool:
        return "true or false";
    case Kind::Int:
    case Kind::Lines:
        return "a whole number from " + std::to_string(key.low) + " to " + std::to_string(key.high);
    case Kind::TextList:
        return "a list of strings";
    }
    return {};
}

bool Fits(const Key &key, const Json::Value &value)
{
    switch (key.kind) {
    case Kind::Text:
        return value.isString();
    case Kind::Bool:
        return value.isBool();
    case Kind::Int:
    case Kind::Lines:
        // isInt64 has to pass before asInt64, which throws on a number out of its range. Comparing
        // in 64 bits covers both kinds: for MaxUiLogLines 4294967295 passes and 4294967296 does
        // not. JsonCpp counts a real without a fraction as integral, so 5000.0 passes too.
        return value.isIntegral() && value.isInt64() && value.asInt64() >= key.low && value.asInt64() <= key.high;
    case Kind::TextList:
        // The entries are left to CheckGroup, which can name the index of a bad one.
        return value.isArray();
    }
    return false;
}

std::string Lower(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which bytes of non-ASCII names can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Edits (insert, delete, replace) between two short names, case ignored.
size_t Distance(const std::string &a, const std::string &b)
{
    const std::string x = Lower(a), y = Lower(b);
    // One row of the edit-distance table is enough: row[j] holds the edits from the part of x
    // handled so far to the first j characters of y. For an empty x that is j inserts.
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            // Saved before it is overwritten, because it is the diagonal of the next column.
            // "gropus" against "groups" ends at 2, two replacements.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// The known name a misspelt one most likely means, or empty.
std::string Suggestion(const std::string &name, const std::vector<std::string> &known)
{
    std::string best;
    // Starting at 3 lets through at most two edits: "gropus" suggests "groups", while "bind" is
    // too far from "bindAddress". On a tie the earlier candidate stays.
    size_t bestDistance = 3;
    for (const std::string &candidate : known) {
        if (const size_t d = Distance(name, candidate); d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

// Collects problems in the order the walk finds them. problems and offsets grow together, so an
// index means the same finding in both. The text is held by reference and must outlive the
// Checker.
class Checker {
public:
    explicit Checker(const std::string &text) : text(text) {}

    void Problem(const std::string &path, const std::string &message, const Json::Value &at)
    {
        SettingsProblem problem{path, message};
        Locate(problem, at.getOffsetStart());
        problems.push_back(std::move(problem));
        offsets.push_back(at.getOffsetStart());
    }

    void UnknownKeys(const Json::Value &object, const std::string &prefix, const std::vector<std::string> &known)
    {
        for (const std::string &name : object.getMemberNames()) {
            if (std::find(known.begin(), known.end(), name) != known.end())
                continue;
            std::string message = "unknown key";
            if (const std::string like = Suggestion(name, known); !like.empty())
                message += "; did you mean " + prefix + like + "?";
            Problem(prefix + name, message, object[name]);
        }
    }

    void Check(const Json::Value &root)
    {
        if (!root.isObject()) {
            Problem("the document", "expected an object, found " + Found(root), root);
            return;
        }
        std::vector<std::string> groupNames;
        for (const Group &group : SettingsSchema::Groups())
            groupNames.push_back(group.name);
        // An unknown group is reported once and its contents are not examined, since the loop
        // below follows the table.
        UnknownKeys(root, "", groupNames);
        for (const Group &group : SettingsSchema::Groups()) {
            const Json::Value *value = root.find(group.name, group.name + std::char_traits<char>::length(group.name));
            if (value == nullptr) {
                // A missing entry has no position of its own, so it is reported at the start of
                // the object that should hold it.
                if (group.whenMissing != nullptr)
                    Problem(group.name, group.whenMissing, root);
                continue;
            }
            if (!value->isObject()) {
                Problem(group.name, "expected an object, found " + Found(*value), *value);
                continue;
            }
            CheckGroup(group, *value);
        }
    }

    std::vector<SettingsProblem> Sorted()
    {
        std::vector<size_t> order(problems.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Needed because unknown names are found before the other faults of their object, wherever
        // they stand in the text. Stable, so that two keys missing from one object, which share
        // its offset, keep table order.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
        std::vector<SettingsProblem> sorted;
        // The problems are moved out, so a Checker can give its result once.
        for (const size_t i : order)
            sorted.push_back(std::move(problems[i]));
        return sorted;
    }

private:
    void CheckGroup(const Group &group, const Json::Value &object)
    {
        const std::string prefix = std::string(group.name) + ".";
        std::vector<std::string> keyNames;
        for (const Key &key : group.keys)
            keyNames.push_back(key.name);
        UnknownKeys(object, prefix, keyNames);
        for (const Key &key : group.keys) {
            const Json::Value *value = object.find(key.name, key.name + std::char_traits<char>::length(key.name));
            const std::string path = prefix + key.name;
            if (value == nullptr) {
                if (key.whenMissing != nullptr)
                    Problem(path, key.whenMissing, object);
                continue;
            }
            if (!Fits(key, *value)) {
                Problem(path, "expected " + Expected(key) + ", found " + Found(*value), *value);
                continue;
            }
            if (key.kind == Kind::TextList) {
                for (Json::ArrayIndex i = 0; i < value->size(); ++i)
                    if (!(*value)[i].isString())
                        Problem(path + "[" + std::to_string(i) + "]", "expected a string, found " + Found((*value)[i]),
                                (*value)[i]);
            }
        }
    }

    void Locate(SettingsProblem &problem, ptrdiff_t offset) const
    {
        // Leaves line at 0, which makes Text drop the position.
        if (offset < 0)
            return;
        const size_t end = std::min(static_cast<size_t>(offset), text.size());
        problem.line = 1;
        size_t lineStart = 0;
        for (size_t i = 0; i < end; ++i)
            if (text[i] == '\n') {
                ++problem.line;
                lineStart = i + 1;
            }
        problem.column = static_cast<int>(end - lineStart + 1);
    }

    const std::string &text;
    std::vector<SettingsProblem> problems;
    std::vector<ptrdiff_t> offsets;
};

} // namespace

std::string SettingsProblem::Text() const
{
    std::string out = path.empty() ? message : path + ": " + message;
    if (line > 0)
        out += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    return out;
}

std::vector<SettingsProblem> StrictSettingsProblems(const std::string &source)
{
    // The same stripped copy goes to the parser and the Checker, so a byte-order mark does not
    // shift the columns of the first line.
    const std::string text = source.starts_with("\xEF\xBB\xBF") ? source.substr(3) : source;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return {SettingsProblem{"", "not a JSON document: " + errors.substr(0, errors.find('\n'))}};
    } catch (const std::exception &error) {
        return {SettingsProblem{"", std::string("not a JSON document: ") + error.what()}};
    }
    Checker checker(text);
    checker.Check(root);
    return checker.Sorted();
}
