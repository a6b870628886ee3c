/*
 * Holds the table of setting groups and keys that loading, saving and strict checking walk, and
 * the reset that runs before a load. Both functions reach a field through its row's place
 * accessors, so ResetForLoad needs no field names of its own.
 */
#include "SettingsSchema.h"

namespace SettingsSchema {

const std::vector<Group> &Groups()
{
    using S = Settings;
    // Row order matters: the AppHeight row fits width and height together, and the AppPositionY
    // row then fits the position using those sizes. A stored width of 100 stays until the
    // AppHeight row raises it to 250. Rows are positional, so Bool and Text rows spell out a range
    // merely to reach the later members.
    static const std::vector<Group> groups = {
        {"frmMain", true, nullptr,
         {
             {"AppWidth", Kind::Int, PlaceOf<&S::frmMain, &S::_frmMain::AppWidth>()},
             {"AppHeight", Kind::Int, PlaceOf<&S::frmMain, &S::_frmMain::AppHeight>(), INT32_MIN, INT32_MAX,
              Fit::WindowSize},
             {"AppPositionX", Kind::Int, PlaceOf<&S::frmMain, &S::_frmMain::AppPositionX>(), INT32_MIN, INT32_MAX,
              Fit::NotNegative},
             {"AppPositionY", Kind::Int, PlaceOf<&S::frmMain, &S::_frmMain::AppPositionY>(), INT32_MIN, INT32_MAX,
              Fit::WindowPosition},
             {"Maximized", Kind::Bool, PlaceOf<&S::frmMain, &S::_frmMain::Maximized>()},
             {"AlwaysOnTop", Kind::Bool, PlaceOf<&S::frmMain, &S::_frmMain::AlwaysOnTop>()},
             {"MembershipColumns", Kind::Text, PlaceOf<&S::frmMain, &S::_frmMain::MembershipColumns>(), INT32_MIN,
              INT32_MAX, Fit::None, nullptr, true},
             {"Notifications", Kind::Bool, PlaceOf<&S::frmMain, &S::_frmMain::Notifications>(), INT32_MIN, INT32_MAX,
              Fit::None, nullptr, true},
         }},
        {"Logging", true, nullptr,
         {
             {"LogToFile", Kind::Bool, PlaceOf<&S::Logging, &S::_Logging::LogToFile>()},
             {"Flush", Kind::Bool, PlaceOf<&S::Logging, &S::_Logging::Flush>()},
             {"MaxFileSize", Kind::Int, PlaceOf<&S::Logging, &S::_Logging::MaxFileSize>(), 0,
              Settings::MaxFileSizeLimit},
             {"MaxUiLogLines", Kind::Lines, PlaceOf<&S::Logging, &S::_Logging::MaxUiLogLines>(), 0, UINT32_MAX},
         }},
        // Without the list a run would join a built-in default nobody asked for.
        {"multicast", false, "missing; the groups to join are listed there",
         {
             {"bindAddress", Kind::Text, PlaceOf<&S::multicast, &S::_Multicast::bindAddress>()},
             {"groups", Kind::TextList, PlaceOf<&S::multicast, &S::_Multicast::groups>(), 0, 0, Fit::None,
              "missing; list the groups to join, or [] for none"},
         }},
    };
    return groups;
}

void ResetForLoad(Settings &settings)
{
    static const Settings defaults;
    for (const Group &group : Groups()) {
        // Skipping a group keeps the record's current values: a file without "multicast" leaves
        // the bind address and list as they were before the load.
        if (!group.resetOnLoad)
            continue;
        // A field without a row in the table is not reset.
        for (const Key &key : group.keys)
            std::visit([&](const auto &place) { place.in(settings) = place.of(defaults); }, key.place);
    }
}

} // namespace SettingsSchema
