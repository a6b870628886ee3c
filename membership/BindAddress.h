#pragma once

#include <optional>
#include <string>

#include <netinet/in.h>

// The bind address of a join, parsed once beside its text; the join, the
// leaves, the source filters, the watcher's interest, the check and the
// diagnosis read the parsed forms.
struct BindAddress {
    // As stored: what bind(2) is asked for, what the log and the rows show.
    std::string text;
    // Whether it is an IPv4 address in dotted form at all, and which.
    bool valid = false;
    in_addr address{};
    // The address when it names the interface of the join; none for the
    // wildcard and a text that is no address, where routes choose.
    std::optional<in_addr> choosing;
    // inet_addr of the text: the interface IPv4 memberships name, the bytes
    // a stored list was always joined with.
    in_addr interface{};

    static BindAddress Parse(std::string text);
    bool operator==(const BindAddress &other) const { return text == other.text; }
};
