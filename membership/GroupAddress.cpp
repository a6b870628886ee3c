/*
 * Converts addresses between text, the tagged in-memory form and the socket structures, and
 * compares and classifies them. The functions branch on `family` and read just the member it
 * names, so the other member has no effect on a result. Text is parsed strictly, as IPv4 first and
 * IPv6 second.
 */
#include "GroupAddress.h"

#include <arpa/inet.h>
#include <cstring>

GroupAddress GroupAddress::FromV4(in_addr address)
{
    GroupAddress result;
    result.family = AF_INET;
    result.v4 = address;
    return result;
}

GroupAddress GroupAddress::FromV6(const in6_addr &address)
{
    GroupAddress result;
    result.family = AF_INET6;
    result.v6 = address;
    return result;
}

sockaddr_storage GroupAddress::ToSockaddr() const
{
    // Zeroing gives port 0, and for IPv6 scope id 0; without a family the whole result stays zero.
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_addr = v4;
    } else if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = v6;
    }
    return storage;
}

std::string GroupAddress::ToString() const
{
    // Returned as it is, empty, for an address of no family.
    char buffer[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET)
        ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
    else if (family == AF_INET6)
        ::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    return buffer;
}

bool GroupAddress::operator==(const GroupAddress &other) const
{
    if (family != other.family)
        return false;
    if (family == AF_INET)
        return v4.s_addr == other.v4.s_addr;
    if (family == AF_INET6)
        return std::memcmp(&v6, &other.v6, sizeof v6) == 0;
    // Two addresses of no family are equal.
    return true;
}

std::optional<GroupAddress> GroupAddress::FromString(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // inet_pton needs a terminating NUL, which a string_view does not promise.
    const std::string copy(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1)
        return FromV4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1)
        return FromV6(v6);
    return std::nullopt;
}

std::strong_ordering GroupAddress::operator<=>(const GroupAddress &other) const
{
    if (family != other.family)
        return family <=> other.family;
    int order = 0;
    if (family == AF_INET)
        order = std::memcmp(&v4, &other.v4, sizeof v4);
    else if (family == AF_INET6)
        order = std::memcmp(&v6, &other.v6, sizeof v6);
    return order <=> 0;
}

bool IsMulticast(const GroupAddress &address)
{
    // IN_MULTICAST expects host order.
    if (address.family == AF_INET)
        return IN_MULTICAST(ntohl(address.v4.s_addr));
    return address.family == AF_INET6 && IN6_IS_ADDR_MULTICAST(&address.v6);
}

bool IsUnspecified(const GroupAddress &address)
{
    if (address.family == AF_INET)
        return address.v4.s_addr == htonl(INADDR_ANY);
    return address.family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&address.v6);
}
