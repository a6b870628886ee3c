/*
 * Decides whether one network change could disturb the memberships described by an interest,
 * without keeping any state. ChangeAffects settles overruns and an awaited bind address first,
 * then judges links, addresses and routes each by their own test. Routes are compared by prefix on
 * the raw address bytes.
 */
#include "MembershipInterest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

namespace {

// The bytes of an address, in network byte order.
const uint8_t *Bytes(const GroupAddress &address)
{
    // Any family but AF_INET yields the IPv6 bytes, so callers check the family first.
    return address.family == AF_INET ? reinterpret_cast<const uint8_t *>(&address.v4) : address.v6.s6_addr;
}

unsigned Bits(int family)
{
    return family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
}

// Whether `prefix`/`length` holds `address`; a prefix of length 0 holds
// every address of its family.
bool Covers(int family, const GroupAddress &prefix, unsigned length, const GroupAddress &address)
{
    if (address.family != family || length > Bits(family))
        return false;
    // Comes before the check of the prefix's own family, so a default route matches even when its
    // address is unset.
    if (length == 0)
        return true;
    if (prefix.family != family)
        return false;
    const uint8_t *a = Bytes(prefix);
    const uint8_t *b = Bytes(address);
    const unsigned whole = length / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const unsigned rest = length % 8;
    // At full length, /32 or /128, `whole` is already one past the last byte, so returning here
    // avoids reading beyond the address.
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// A route to multicast groups: inside 224.0.0.0/4 or ff00::/8.
bool IsMulticastRoute(const NetworkChange &change)
{
    if (change.address.family != change.family)
        return false;
    if (change.family == AF_INET)
        return change.prefixLength >= 4 && (Bytes(change.address)[0] & 0xf0) == 0xe0;
    if (change.family == AF_INET6)
        return change.prefixLength >= 8 && Bytes(change.address)[0] == 0xff;
    return false;
}

} // namespace

bool ChangeAffects(const NetworkChange &change, const MembershipInterest &interest)
{
    if (change.kind == NetworkChange::Kind::Overrun)
        return true;
    const bool isBindAddress = change.kind == NetworkChange::Kind::Address && interest.bindAddress
        && change.address == *interest.bindAddress;
    // Must precede the switch: links and routes are ignored in this state, even on a listed
    // interface.
    if (interest.awaitingBindAddress)
        return isBindAddress;
    const bool onInterface = interest.interfaces.count(change.interfaceIndex) != 0;
    switch (change.kind) {
    case NetworkChange::Kind::Link:
        return onInterface;
    case NetworkChange::Kind::Address:
        return onInterface || isBindAddress;
    case NetworkChange::Kind::Route:
        if (IsMulticastRoute(change))
            return true;
        if (interest.wildcard && (change.prefixLength == 0 || onInterface))
            return true;
        return std::any_of(interest.sources.begin(), interest.sources.end(), [&](const GroupAddress &source) {
            return Covers(change.family, change.address, change.prefixLength, source);
        });
    case NetworkChange::Kind::Overrun:
        break;
    }
    // A kind outside the cases counts as affecting, so it is not silently passed over.
    return true;
}
