#pragma once

#include <string>
#include <vector>

#include <sys/socket.h>

// One group membership as the kernel lists it (IPv4 or IPv6), with the device it is on.
struct KernelGroup {
    int family = AF_INET;
    int deviceIndex = 0;
    std::string device;
    // The group protocol's version the device speaks ("V1", "V2", "V3").
    std::string version;
    // The group in its usual text form.
    std::string group;
    int users = 0;
};

// Parses the text of /proc/net/igmp. Lines it does not understand are skipped.
std::vector<KernelGroup> ParseIgmpTable(const std::string &text);

// The text of the calling thread's /proc/net/<name>, or of /proc/net/<name>
// where /proc/thread-self is missing; empty when neither can be read.
std::string KernelTableText(const std::string &name);

// The text of the calling thread's /proc/net/igmp; empty when it cannot be read.
std::string ReadIgmpTable();

// Parses the text of /proc/net/igmp6 into the same entries (family AF_INET6,
// no version: the table does not show the MLD version).
std::vector<KernelGroup> ParseIgmp6Groups(const std::string &text);

// The text of the calling thread's /proc/net/igmp6; empty when it cannot be
// read (IPv6 switched off, for one).
std::string ReadIgmp6Text();
