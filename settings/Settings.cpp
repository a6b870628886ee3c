#include "Settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>

#include "FileReplace.h"
#include "JsonConvert.h"
#include "StyledJson.h"

Settings appSettings;

namespace {

// Ends a load at a value that cannot be converted.
struct ConversionFailed {};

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
T Take(const std::optional<T> &converted)
{
    if (!converted)
        throw ConversionFailed{};
    return *converted;
}

int32_t Int(const Json::Value &group, const char *key, int32_t fallback)
{
    return Take(JsonConvert::ToInt(Get(group, key, Json::Value(fallback))));
}

bool Bool(const Json::Value &group, const char *key, bool fallback)
{
    return Take(JsonConvert::ToBool(Get(group, key, Json::Value(fallback))));
}

std::string Text(const Json::Value &group, const char *key, const std::string &fallback)
{
    return Take(JsonConvert::ToText(Get(group, key, Json::Value(fallback))));
}

// The line limit is written as an unsigned number, so it must load back as
// one; the signed range is still accepted and wraps as before.
uint32_t UnsignedLines(const Json::Value &group, const char *key, uint32_t fallback)
{
    const Json::Value value = Get(group, key, Json::Value(fallback));
    if (value.isUInt64() && value.asUInt64() <= UINT32_MAX)
        return static_cast<uint32_t>(value.asUInt64());
    return static_cast<uint32_t>(Take(JsonConvert::ToInt(value)));
}

std::string ReadWholeFile(const std::string &fileName)
{
    if (fileName.empty())
        return {};
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return in.bad() ? std::string() : text.str();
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
    for (const Json::Value &entry : *groups)
        multicast.groups.push_back(Take(JsonConvert::ToText(entry)));
}

} // namespace

int Settings::Read(const std::string &fileName, ScreenSize screen)
{
    frmMain = _frmMain{};
    Logging = _Logging{};

    Json::Value root;
    try {
        const std::string text = ReadWholeFile(fileName);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // The classic reader: it takes comments, which the newer builder
        // only does when configured to, and reports a bad document as false.
        Json::Reader reader;
        const bool parsed = reader.parse(text, root, true);
#pragma GCC diagnostic pop
        if (!parsed)
            return 2;
    } catch (...) {
        // The reader throws on some documents, such as very deep nesting.
        return 2;
    }

    try {
        LoadMainWindow(frmMain, Group(root, "frmMain"), screen);
        LoadLogging(Logging, Group(root, "Logging"));
        LoadMulticast(multicast, Group(root, "multicast"));
    } catch (...) {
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
    try {
        return ReplaceFileContent(fileName, ToJsonText()) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
