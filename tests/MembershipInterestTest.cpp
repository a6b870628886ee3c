// Which routing changes can affect the listed memberships.
#include <gtest/gtest.h>

#include <net/if.h>

#include "FakeNetlinkApi.h"
#include "MembershipInterest.h"

namespace {

using Kind = NetworkChange::Kind;

// The family comes from the address unless the caller names one. The default route cases carry no
// address, so they pass AF_INET or AF_INET6 themselves; otherwise a /0 of one family could not be
// told from a /0 of the other.
NetworkChange Change(Kind kind, unsigned index, const std::string &address = "", unsigned prefix = 0,
                     int family = AF_UNSPEC)
{
    NetworkChange change;
    change.kind = kind;
    change.interfaceIndex = index;
    change.address = FakeNetlinkApi::Ip(address);
    // Needs the address set above: "2001:db8::1" makes the change IPv6 without a family argument.
    change.family = family != AF_UNSPEC ? family : change.address.family;
    change.prefixLength = prefix;
    return change;
}

// The joining interface is 4; lo is 1 and a spare veth 9.
MembershipInterest Specific()
{
    MembershipInterest interest;
    interest.interfaces = {4};
    interest.bindAddress = FakeNetlinkApi::Ip("192.0.2.1");
    return interest;
}

// Two joining interfaces and no bind address set. The second one lets the table try a route over
// 5, so a check of interface 4 alone would not pass.
MembershipInterest Wildcard()
{
    MembershipInterest interest;
    interest.interfaces = {4, 5};
    interest.wildcard = true;
    return interest;
}

// One source of each family, so IPv4 and IPv6 routes can both cover a source while the bind
// address and interface 4 stay as in Specific.
MembershipInterest WithSources()
{
    MembershipInterest interest = Specific();
    interest.sources = {FakeNetlinkApi::Ip("198.51.100.7"), FakeNetlinkApi::Ip("2001:db8:7::9")};
    return interest;
}

// Leaves out the IPv6 source, so an IPv6 default route has nothing to cover, although its zero
// prefix length matches every address of its own family.
MembershipInterest V4Sources()
{
    MembershipInterest interest = Specific();
    interest.sources = {FakeNetlinkApi::Ip("198.51.100.7")};
    return interest;
}

// Keeps the bind address of Specific, which a new address is compared with, but has no interface
// yet. That is why a change of link 4 counts for Specific and not here.
MembershipInterest Awaiting()
{
    MembershipInterest interest = Specific();
    interest.interfaces.clear();
    interest.awaitingBindAddress = true;
    return interest;
}

TEST(MembershipInterestTest, OnlyChangesThatCanAffectAMembershipCount)
{
    const struct {
        const char *name;
        MembershipInterest interest;
        NetworkChange change;
        bool affects;
    } cases[] = {
        {"overrun", Specific(), Change(Kind::Overrun, 0), true},
        {"overrun while awaiting", Awaiting(), Change(Kind::Overrun, 0), true},
        {"joining link goes", Specific(), Change(Kind::Link, 4), true},
        {"spare link", Specific(), Change(Kind::Link, 9), false},
        {"address on lo", Specific(), Change(Kind::Address, 1, "127.0.0.2", 8), false},
        {"address on a spare veth", Specific(), Change(Kind::Address, 9, "2001:db8:9::1", 64), false},
        {"address on the joining link", Specific(), Change(Kind::Address, 4, "2001:db8::1", 64), true},
        {"bind address moves elsewhere", Specific(), Change(Kind::Address, 9, "192.0.2.1", 24), true},
        {"awaited address appears", Awaiting(), Change(Kind::Address, 7, "192.0.2.1", 24), true},
        {"other address while awaiting", Awaiting(), Change(Kind::Address, 7, "192.0.2.5", 24), false},
        {"link while awaiting", Awaiting(), Change(Kind::Link, 4), false},
        {"multicast route", Specific(), Change(Kind::Route, 9, "224.0.0.0", 4), true},
        {"route inside multicast", Specific(), Change(Kind::Route, 9, "239.1.0.0", 16), true},
        {"IPv6 multicast route", Specific(), Change(Kind::Route, 9, "ff00::", 8), true},
        {"IPv6 route inside multicast", Specific(), Change(Kind::Route, 9, "ff3e::", 16), true},
        {"wider than multicast", Specific(), Change(Kind::Route, 9, "192.0.0.0", 2), false},
        {"unicast route, not in the set", Specific(), Change(Kind::Route, 9, "203.0.113.0", 24), false},
        {"unicast route on the joining link, specific bind", Specific(),
         Change(Kind::Route, 4, "203.0.113.0", 24), false},
        {"default route, specific bind", Specific(), Change(Kind::Route, 9, "", 0, AF_INET), false},
        {"default route, wildcard", Wildcard(), Change(Kind::Route, 9, "", 0, AF_INET), true},
        {"IPv6 default route, wildcard", Wildcard(), Change(Kind::Route, 9, "", 0, AF_INET6), true},
        {"route over a joining link, wildcard", Wildcard(), Change(Kind::Route, 5, "203.0.113.0", 24), true},
        {"route over a spare link, wildcard", Wildcard(), Change(Kind::Route, 9, "203.0.113.0", 24), false},
        {"route to a source", WithSources(), Change(Kind::Route, 9, "198.51.100.0", 24), true},
        {"host route to a source", WithSources(), Change(Kind::Route, 9, "198.51.100.7", 32), true},
        {"route beside a source", WithSources(), Change(Kind::Route, 9, "198.51.100.8", 29), false},
        {"route covering a source on a bit boundary", WithSources(), Change(Kind::Route, 9, "198.51.100.0", 29), true},
        {"IPv6 route to a source", WithSources(), Change(Kind::Route, 9, "2001:db8:7::", 48), true},
        {"IPv6 route beside a source", WithSources(), Change(Kind::Route, 9, "2001:db8:8::", 48), false},
        {"default route covers the sources", WithSources(), Change(Kind::Route, 9, "", 0, AF_INET6), true},
        {"default route of the other family", V4Sources(), Change(Kind::Route, 9, "", 0, AF_INET6), false},
    };
    // A mismatch is reported under its case's name and the loop goes on, so one run shows each
    // wrong row.
    for (const auto &c : cases)
        EXPECT_EQ(ChangeAffects(c.change, c.interest), c.affects) << c.name;
}

} // namespace
