#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Settings.h"

// The keys of the settings file, once: the lenient loader, the writer and
// the strict check all walk this table, so a new key is one row here (and
// its field in the record). A key's default is what a new record holds.
namespace SettingsSchema {

enum class Kind {
    Int,      // signed 32 bits, written signed
    Lines,    // unsigned 32 bits, written unsigned; a signed value loads wrapped
    Bool,
    Text,
    TextList, // an array of strings, in list order
};

// Where a key's value lives in the record.
template <class T>
struct Place {
    T &(*in)(Settings &);
    const T &(*of)(const Settings &);
};

template <auto group, auto member>
constexpr auto PlaceOf()
{
    using T = std::remove_cvref_t<decltype(std::declval<Settings &>().*group.*member)>;
    return Place<T>{[](Settings &s) -> T & { return s.*group.*member; },
                    [](const Settings &s) -> const T & { return s.*group.*member; }};
}

using AnyPlace =
    std::variant<Place<int32_t>, Place<uint32_t>, Place<bool>, Place<std::string>, Place<std::vector<std::string>>>;

// What the lenient loader does to a value right after taking it, beyond the
// key's range. The window's placement is fitted to the screen, which needs
// the keys read before it; the order of the table is the order of the load.
enum class Fit {
    None,
    NotNegative,    // a negative value becomes 0
    WindowSize,     // width and height, both read by now, fitted to the screen
    WindowPosition, // the position, read by now, not below 0 and moved onto the screen
};

struct Key {
    const char *name;
    Kind kind;
    AnyPlace place;
    // For Int and Lines: the strict check refuses a value outside it; the
    // lenient loader takes the default for an Int outside it.
    int64_t low = INT32_MIN;
    int64_t high = INT32_MAX;
    Fit fit = Fit::None;
    // Set for a key the strict check requires: what it says when it is missing.
    const char *whenMissing = nullptr;
    // Written only when it differs from the default, so that a file from
    // before the key existed keeps its bytes.
    bool omitAtDefault = false;
};

struct Group {
    const char *name;
    // Whether a load starts this group from the defaults; a group that does
    // not keeps what the record held for a key the file leaves out.
    bool resetOnLoad;
    // Set for a group the strict check requires: what it says when it is missing.
    const char *whenMissing;
    std::vector<Key> keys;
};

// In the order the loader takes them.
const std::vector<Group> &Groups();

// Resets the groups that a load starts from the defaults.
void ResetForLoad(Settings &settings);

} // namespace SettingsSchema
