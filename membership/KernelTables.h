#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GroupAddress.h"

struct KernelGroup;

// The kernel's membership tables of both families as the reconcile compares
// them: each membership as numbers (its group and its device's place among
// the devices), sorted, and each device's name once. A /16 costs 8 bytes a
// group; nothing is kept per entry that a comparison does not need.
class KernelTables {
public:
    struct Device {
        unsigned index = 0;
        std::string name;
    };

    // Room for this many entries of each family, so that a table of the
    // expected size is not grown by doubling while it arrives.
    void Reserve(size_t entries4, size_t entries6);
    // Adds one entry in table order; `name` is taken for a device not seen yet.
    void Add(unsigned deviceIndex, std::string_view name, const GroupAddress &group);
    // Where the entries end now, and a return to it: a read that starts over
    // drops what it added since.
    struct Mark {
        size_t entries4 = 0, entries6 = 0, devices = 0;
    };
    Mark Here() const { return {v4.size(), v6.size(), devices.size()}; }
    void Truncate(const Mark &mark);
    // Sorts the entries; Holds and FirstDevice need it.
    void Finish();

    // Whether `group` is listed on the device with this index.
    bool Holds(unsigned deviceIndex, const GroupAddress &group) const;
    // The index of the device that lists `group` first, devices taken in the
    // order the tables first name them; none when no device lists it.
    std::optional<unsigned> FirstDevice(const GroupAddress &group) const;

    // Whether the tables name the device with this index.
    bool Names(unsigned deviceIndex) const { return PlaceOf(deviceIndex) >= 0; }
    // The devices in the order the tables first name them.
    const std::vector<Device> &Devices() const { return devices; }
    size_t Size4() const { return v4.size(); }
    size_t Size6() const { return v6.size(); }

    // The tables of entries read some other way (a table text, a test's).
    static KernelTables From(const std::vector<KernelGroup> &groups4, const std::vector<KernelGroup> &groups6);

private:
    // The device's place in `devices`, or -1.
    int PlaceOf(unsigned deviceIndex) const;
    int Place(unsigned deviceIndex, std::string_view name);

    // The group in host byte order above the device's place.
    std::vector<uint64_t> v4;
    struct Entry6 {
        std::array<uint8_t, 16> group;
        uint32_t place;
        auto operator<=>(const Entry6 &) const = default;
    };
    std::vector<Entry6> v6;
    std::vector<Device> devices;
    // The last device added, for tables that come device by device.
    int lastPlace = -1;
};
