// The bind address parsed once: what bind(2), the IPv4 memberships and the
// choice of interface each read from one text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "BindAddress.h"

namespace {

uint32_t Bytes(const char *dotted)
{
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &address), 1) << dotted;
    return address.s_addr;
}

TEST(BindAddressTest, EachFormIsReadByTheRuleOfItsConsumer)
{
    struct Case {
        std::string text;
        bool valid;
        const char *choosing; // null: routes choose
        uint32_t interface;   // what inet_addr gives the memberships
    };
    const Case cases[] = {
        {"192.0.2.1", true, "192.0.2.1", Bytes("192.0.2.1")},
        {"0.0.0.0", true, nullptr, INADDR_ANY},
        // Empty: nothing to bind; the memberships get inet_addr's "none".
        {"", false, nullptr, INADDR_NONE},
        // inet_addr takes the short form, bind(2) is never asked for it.
        {"192.2", false, nullptr, Bytes("192.0.0.2")},
        {std::string("0.0.0.0\0anything", 16), false, nullptr, INADDR_ANY},
        {"not an address", false, nullptr, INADDR_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const BindAddress bind = BindAddress::Parse(c.text);
        EXPECT_EQ(bind.text, c.text);
        EXPECT_EQ(bind.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(bind.address.s_addr, Bytes(c.text.c_str()));
        }
        ASSERT_EQ(bind.choosing.has_value(), c.choosing != nullptr);
        if (c.choosing) {
            EXPECT_EQ(bind.choosing->s_addr, Bytes(c.choosing));
        }
        EXPECT_EQ(bind.interface.s_addr, c.interface);
    }
}

} // namespace
