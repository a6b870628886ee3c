#include "Settings.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <json/reader.h>
#include <json/value.h>

#include "FileReplace.h"
#include "FileText.h"
#include "JsonConvert.h"
#include "StyledJson.h"

Settings appSettings;

namespace {

// Ends a load at a value that cannot be converted.
struct ConversionFailed {
    std::string key;
    const char *kind;
    const Json::Value *value;
};

// Line and column (from 1) of a byte offset in the text, for messages.
std::string Position(const std::string &text, size_t offset)
{
    offset = std::min(offset, text.size());
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

const Json::Value &NoMembers()
{
    static const Json::Value empty(Json::objectValue);
    return empty;
}

// Looks a key up without creating it.
const Json::Value *Find(const Json::Value &group, const char *key)
{
    return group.find(key, key + std::char_traits<char>::length(key));
}

// A group that is missing, null or not an object reads as one without keys.
const Json::Value &Group(const Json::Value &root, const char *name)
{
    if (!root.isObject())
        return NoMembers();
    const Json::Value *group = Find(root, name);
    return group != nullptr && group->isObject() ? *group : NoMembers();
}

// The stored member, whatever its value, or the default when the key is absent.
const Json::Value &Get(const Json::Value &group, const char *key, const Json::Value &fallback)
{
    const Json::Value *member = Find(group, key);
    return member != nullptr ? *member : fallback;
}

template <class T>
T Take(const std::optional<T> &converted, const char *key, const char *kind, const Json::Value &value)
{
    if (!converted)
        throw ConversionFailed{key, kind, &value};
    return *converted;
}

int32_t Int(const Json::Value &group, const char *key, int32_t fallback)
{
    const Json::Value fallbackValue(fallback);
    const Json::Value &value = Get(group, key, fallbackValue);
    return Take(JsonConvert::ToInt(value), key, "a 32-bit whole number", value);
}

bool Bool(const Json::Value &group, const char *key, bool fallback)
{
    const Json::Value fallbackValue(fallback);
    const Json::Value &value = Get(group, key, fallbackValue);
    return Take(JsonConvert::ToBool(value), key, "true or false", value);
}

std::string Text(const Json::Value &group, const char *key, const std::string &fallback)
{
    const Json::Value fallbackValue(fallback);
    const Json::Value &value = Get(group, key, fallbackValue);
    return Take(JsonConvert::ToText(value), key, "a text", value);
}

// The line limit is written as an unsigned number, so it must load back as
// one; the signed range is still accepted and wraps as before.
uint32_t UnsignedLines(const Json::Value &group, const char *key, uint32_t fallback)
{
    const Json::Value fallbackValue(fallback);
    const Json::Value &value = Get(group, key, fallbackValue);
    if (value.isUInt64() && value.asUInt64() <= UINT32_MAX)
        return static_cast<uint32_t>(value.asUInt64());
    return static_cast<uint32_t>(Take(JsonConvert::ToInt(value), key, "a 32-bit whole number", value));
}

void LoadMainWindow(Settings::_frmMain &frm, const Json::Value &group, ScreenSize screen)
{
    const int64_t screenWidth = screen.width;
    const int64_t heightLimit = static_cast<int64_t>(screen.height) - 32;

    frm.AppWidth = Int(group, "AppWidth", 350);
    frm.AppHeight = Int(group, "AppHeight", 300);
    if (frm.AppWidth < 250 || frm.AppWidth > screenWidth + 20)
        frm.AppWidth = 250;
    if (frm.AppHeight < 200 || frm.AppHeight > heightLimit + 20)
        frm.AppHeight = 200;

    frm.AppPositionX = std::max(Int(group, "AppPositionX", 30), 0);
    frm.AppPositionY = std::max(Int(group, "AppPositionY", 30), 0);
    // Worked in 64 bits: the sums cannot overflow, and the results lie
    // within 20 pixels of the screen, so they fit again.
    if (frm.AppPositionX + int64_t{frm.AppWidth} > screenWidth)
        frm.AppPositionX = static_cast<int32_t>(screenWidth - frm.AppWidth);
    if (frm.AppPositionY + int64_t{frm.AppHeight} > heightLimit)
        frm.AppPositionY = static_cast<int32_t>(heightLimit - frm.AppHeight);

    frm.Maximized = Bool(group, "Maximized", false);
    frm.AlwaysOnTop = Bool(group, "AlwaysOnTop", false);
    frm.MembershipColumns = Text(group, "MembershipColumns", "");
    frm.Notifications = Bool(group, "Notifications", true);
}

void LoadLogging(Settings::_Logging &logging, const Json::Value &group)
{
    logging.LogToFile = Bool(group, "LogToFile", false);
    logging.Flush = Bool(group, "Flush", false);
    logging.MaxFileSize = Int(group, "MaxFileSize", Settings::DefaultMaxFileSize);
    if (logging.MaxFileSize < 0 || logging.MaxFileSize > Settings::MaxFileSizeLimit)
        logging.MaxFileSize = Settings::DefaultMaxFileSize;
    logging.MaxUiLogLines = UnsignedLines(group, "MaxUiLogLines", 5000);
}

void LoadMulticast(Settings::_Multicast &multicast, const Json::Value &group)
{
    multicast.bindAddress = Text(group, "bindAddress", multicast.bindAddress);
    const Json::Value *groups = Find(group, "groups");
    if (groups == nullptr || !groups->isArray())
        return;
    multicast.groups.clear();
    // Sized once: a long list grown by doubling would hold up to twice its size.
    multicast.groups.reserve(groups->size());
    for (const Json::Value &entry : *groups)
        multicast.groups.push_back(Take(JsonConvert::ToText(entry), "groups", "a text", entry));
}

} // namespace

int Settings::Read(const std::string &fileName, ScreenSize screen, std::string *problem)
{
    std::string text, failure;
    try {
        const int error = ReadFileText(fileName, text, failure);
        if (error == 0)
            return ReadText(std::move(text), screen, problem);
        // A missing file is simply no settings yet. Anything else that is
        // there and cannot be read, such as a device, a FIFO or a folder of
        // that name, is reported and never written into.
        if (error == ENOENT)
            failure.clear();
    } catch (const std::exception &thrown) {
        failure = thrown.what();
    }
    frmMain = _frmMain{};
    Logging = _Logging{};
    if (problem)
        *problem = std::move(failure);
    return 2;
}

int Settings::ReadText(std::string text, ScreenSize screen, std::string *problem)
{
    frmMain = _frmMain{};
    Logging = _Logging{};
    const auto report = [problem](std::string text) {
        if (problem)
            *problem = std::move(text);
    };
    report({});

    Json::Value root;
    try {
        // Some editors start a UTF-8 file with a byte-order mark, which a
        // JSON reader may ignore.
        if (text.starts_with("\xEF\xBB\xBF"))
            text.erase(0, 3);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // The classic reader, for its structured errors: each carries the
        // byte offset of the fault, which the message turns into a line and
        // a column; the builder's reader gives its errors as text only. Both
        // take comments.
        Json::Reader reader;
        const bool parsed = reader.parse(text, root, true);
        if (!parsed) {
            if (!text.empty()) {
                const auto errors = reader.getStructuredErrors();
                report(errors.empty() ? std::string("not a JSON document")
                                      : Position(text, static_cast<size_t>(errors.front().offset_start)) + ": "
                               + errors.front().message);
            }
            return 2;
        }
#pragma GCC diagnostic pop
    } catch (const std::exception &error) {
        // The reader throws on some documents, such as very deep nesting.
        report(error.what());
        return 2;
    } catch (...) {
        report("not a JSON document");
        return 2;
    }

    try {
        LoadMainWindow(frmMain, Group(root, "frmMain"), screen);
        LoadLogging(Logging, Group(root, "Logging"));
        LoadMulticast(multicast, Group(root, "multicast"));
    } catch (const ConversionFailed &failed) {
        report(Position(text, static_cast<size_t>(failed.value->getOffsetStart())) + ": \"" + failed.key
               + "\" holds a value that cannot be read as " + failed.kind);
        return 1;
    } catch (...) {
        report("the load ended early");
        return 1;
    }
    return 0;
}

std::string Settings::ToJsonText() const
{
    Json::Value root(Json::objectValue);

    Json::Value &frm = root["frmMain"];
    frm["AppWidth"] = frmMain.AppWidth;
    frm["AppHeight"] = frmMain.AppHeight;
    frm["AppPositionX"] = frmMain.AppPositionX;
    frm["AppPositionY"] = frmMain.AppPositionY;
    frm["Maximized"] = frmMain.Maximized;
    frm["AlwaysOnTop"] = frmMain.AlwaysOnTop;
    // Written only when set, so that a file that never had them keeps its bytes.
    if (!frmMain.MembershipColumns.empty())
        frm["MembershipColumns"] = frmMain.MembershipColumns;
    if (!frmMain.Notifications)
        frm["Notifications"] = false;

    Json::Value &logging = root["Logging"];
    logging["LogToFile"] = Logging.LogToFile;
    logging["Flush"] = Logging.Flush;
    logging["MaxFileSize"] = Logging.MaxFileSize;
    logging["MaxUiLogLines"] = Json::Value(Json::UInt(Logging.MaxUiLogLines));

    Json::Value &mc = root["multicast"];
    mc["bindAddress"] = multicast.bindAddress;
    Json::Value &groups = mc["groups"] = Json::Value(Json::arrayValue);
    for (const std::string &group : multicast.groups)
        groups.append(group);

    return RenderStyledJson(root);
}

int Settings::Write(const std::string &fileName) const
{
    std::string ignored;
    return Write(fileName, ignored);
}

int Settings::Write(const std::string &fileName, std::string &error) const
{
    try {
        const ReplaceResult result = ReplaceFile(fileName, ToJsonText());
        error = result.error;
        return result.written ? 0 : 1;
    } catch (const std::exception &failure) {
        error = failure.what();
        return 1;
    }
}
