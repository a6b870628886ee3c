#include "WatchedGroups.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

AddressKey AddressKey::From(const GroupAddress &address)
{
    if (address.family == AF_INET6)
        return FromV6(address.v6.s6_addr);
    return FromV4(reinterpret_cast<const uint8_t *>(&address.v4.s_addr));
}

AddressKey AddressKey::FromV4(const uint8_t *bytes)
{
    AddressKey key;
    key.family = AF_INET;
    std::memcpy(key.bytes.data(), bytes, 4);
    return key;
}

AddressKey AddressKey::FromV6(const uint8_t *bytes)
{
    AddressKey key;
    key.family = AF_INET6;
    std::memcpy(key.bytes.data(), bytes, 16);
    return key;
}

GroupAddress AddressKey::ToAddress() const
{
    if (family == AF_INET6) {
        in6_addr address{};
        std::memcpy(address.s6_addr, bytes.data(), 16);
        return GroupAddress::FromV6(address);
    }
    in_addr address{};
    std::memcpy(&address.s_addr, bytes.data(), 4);
    return GroupAddress::FromV4(address);
}

std::string AddressKey::ToString() const
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

size_t AddressKeyHash::operator()(const AddressKey &key) const
{
    // FNV-1a over the bytes the family uses.
    uint64_t hash = 1469598103934665603ull ^ key.family;
    const size_t length = key.family == AF_INET6 ? 16 : 4;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ key.bytes[i]) * 1099511628211ull;
    return static_cast<size_t>(hash);
}

CWatchedGroups::CWatchedGroups(const std::vector<GroupLine> &lines)
{
    for (const GroupLine &line : lines) {
        if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
            continue;
        for (uint32_t i = 0; i < line.count; ++i) {
            WatchedGroup watched;
            watched.group = AddressKey::From(line.GroupAt(i));
            watched.hasSource = line.hasSource;
            if (line.hasSource)
                watched.source = AddressKey::From(line.source);
            watched.line = line.lineNumber;
            std::vector<uint32_t> &same = byGroup[watched.group];
            // A group listed twice in the same form is counted once.
            const bool listed = std::any_of(same.begin(), same.end(), [&](uint32_t index) {
                return groups[index].hasSource == watched.hasSource
                    && (!watched.hasSource || groups[index].source == watched.source);
            });
            if (listed)
                continue;
            same.push_back(static_cast<uint32_t>(groups.size()));
            groups.push_back(watched);
        }
    }
}

const std::vector<uint32_t> *CWatchedGroups::Find(const AddressKey &group) const
{
    const auto found = byGroup.find(group);
    return found == byGroup.end() ? nullptr : &found->second;
}

std::vector<AddressKey> CWatchedGroups::DistinctGroups(uint8_t family) const
{
    std::vector<AddressKey> result;
    for (const auto &[group, entries] : byGroup)
        if (group.family == family)
            result.push_back(group);
    std::sort(result.begin(), result.end(),
              [](const AddressKey &a, const AddressKey &b) { return a.bytes < b.bytes; });
    return result;
}
