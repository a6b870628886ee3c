#include "Settings.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <json/reader.h>
#include <json/value.h>

#include "FileReplace.h"
#include "FileText.h"
#include "JsonConvert.h"
#include "SettingsSchema.h"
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

template <class T>
T Take(const std::optional<T> &converted, const char *key, const char *kind, const Json::Value &value)
{
    if (!converted)
        throw ConversionFailed{key, kind, &value};
    return *converted;
}

int32_t Int(const Json::Value &value, const char *key)
{
    return Take(JsonConvert::ToInt(value), key, "a 32-bit whole number", value);
}

// The line limit is written as an unsigned number, so it must load back as
// one; the signed range is still accepted and wraps as before.
uint32_t UnsignedLines(const Json::Value &value, const char *key)
{
    if (value.isUInt64() && value.asUInt64() <= UINT32_MAX)
        return static_cast<uint32_t>(value.asUInt64());
    return static_cast<uint32_t>(Int(value, key));
}

void FitToScreen(SettingsSchema::Fit fit, Settings::_frmMain &frm, ScreenSize screen)
{
    const int64_t screenWidth = screen.width;
    const int64_t heightLimit = static_cast<int64_t>(screen.height) - 32;
    switch (fit) {
    case SettingsSchema::Fit::None:
        break;
    case SettingsSchema::Fit::NotNegative:
        break; // taken with the value
    case SettingsSchema::Fit::WindowSize:
        if (frm.AppWidth < 250 || frm.AppWidth > screenWidth + 20)
            frm.AppWidth = 250;
        if (frm.AppHeight < 200 || frm.AppHeight > heightLimit + 20)
            frm.AppHeight = 200;
        break;
    case SettingsSchema::Fit::WindowPosition:
        frm.AppPositionX = std::max(frm.AppPositionX, 0);
        frm.AppPositionY = std::max(frm.AppPositionY, 0);
        // Worked in 64 bits: the sums cannot overflow, and the results lie
        // within 20 pixels of the screen, so they fit again.
        if (frm.AppPositionX + int64_t{frm.AppWidth} > screenWidth)
            frm.AppPositionX = static_cast<int32_t>(screenWidth - frm.AppWidth);
        if (frm.AppPositionY + int64_t{frm.AppHeight} > heightLimit)
            frm.AppPositionY = static_cast<int32_t>(heightLimit - frm.AppHeight);
        break;
    }
}

// Takes one key into the record, converting as the lenient rules say. An
// absent key leaves the field as the reset left it.
void LoadKey(Settings &settings, const SettingsSchema::Key &key, const Json::Value &group, ScreenSize screen)
{
    using SettingsSchema::Kind;
    static const Settings defaults;
    const Json::Value *value = Find(group, key.name);
    if (value != nullptr) {
        switch (key.kind) {
        case Kind::Int: {
            const auto &place = std::get<SettingsSchema::Place<int32_t>>(key.place);
            int32_t n = Int(*value, key.name);
            if (n < key.low || n > key.high)
                n = place.of(defaults);
            if (key.fit == SettingsSchema::Fit::NotNegative)
                n = std::max(n, 0);
            place.in(settings) = n;
            break;
        }
        case Kind::Lines:
            std::get<SettingsSchema::Place<uint32_t>>(key.place).in(settings) = UnsignedLines(*value, key.name);
            break;
        case Kind::Bool:
            std::get<SettingsSchema::Place<bool>>(key.place).in(settings)
                = Take(JsonConvert::ToBool(*value), key.name, "true or false", *value);
            break;
        case Kind::Text:
            std::get<SettingsSchema::Place<std::string>>(key.place).in(settings)
                = Take(JsonConvert::ToText(*value), key.name, "a text", *value);
            break;
        case Kind::TextList: {
            // Anything but an array leaves the list as it was.
            if (!value->isArray())
                break;
            using ListPlace = SettingsSchema::Place<std::vector<std::string>>;
            std::vector<std::string> &list = std::get<ListPlace>(key.place).in(settings);
            list.clear();
            // Sized once: a long list grown by doubling would hold up to twice its size.
            list.reserve(value->size());
            for (const Json::Value &entry : *value)
                list.push_back(Take(JsonConvert::ToText(entry), key.name, "a text", entry));
            break;
        }
        }
    }
    FitToScreen(key.fit, settings.frmMain, screen);
}

// The JSON value a field is written as.
Json::Value Stored(int32_t value)
{
    return Json::Value(Json::Int(value));
}
Json::Value Stored(uint32_t value)
{
    return Json::Value(Json::UInt(value));
}
Json::Value Stored(bool value)
{
    return Json::Value(value);
}
Json::Value Stored(const std::string &value)
{
    return Json::Value(value);
}
Json::Value Stored(const std::vector<std::string> &list)
{
    Json::Value array(Json::arrayValue);
    for (const std::string &entry : list)
        array.append(entry);
    return array;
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
    SettingsSchema::ResetForLoad(*this);
    if (problem)
        *problem = std::move(failure);
    return 2;
}

int Settings::ReadText(std::string text, ScreenSize screen, std::string *problem)
{
    SettingsSchema::ResetForLoad(*this);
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
        for (const SettingsSchema::Group &group : SettingsSchema::Groups()) {
            const Json::Value &object = Group(root, group.name);
            for (const SettingsSchema::Key &key : group.keys)
                LoadKey(*this, key, object, screen);
        }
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

    for (const SettingsSchema::Group &group : SettingsSchema::Groups()) {
        Json::Value &object = root[group.name] = Json::Value(Json::objectValue);
        for (const SettingsSchema::Key &key : group.keys)
            std::visit(
                [&](const auto &place) {
                    static const Settings defaults;
                    if (!key.omitAtDefault || place.of(*this) != place.of(defaults))
                        object[key.name] = Stored(place.of(*this));
                },
                key.place);
    }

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
