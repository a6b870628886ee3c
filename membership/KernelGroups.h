#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>

#include "GroupAddress.h"

class CNetlinkApi;
class KernelTables;

// One group membership as the kernel lists it (IPv4 or IPv6), with the device it is on.
struct KernelGroup {
    int family = AF_INET;
    unsigned deviceIndex = 0;
    std::string device;
    GroupAddress group;
    // The membership's users as /proc lists them; 0 when not known (the
    // routing dump does not carry it).
    int users = 0;
};

// The calling thread's memberships of `family` (AF_INET or AF_INET6): from
// the kernel's routing dump where it offers one, which costs time in
// proportion to the table, else from /proc/net/igmp or /proc/net/igmp6, whose
// cost grows with the square of the table. Empty when neither can be read.
std::vector<KernelGroup> ReadKernelGroups(int family);
// The same through `api`: the dump through its request socket, and the
// calling thread's /proc tables when the dump is refused or not answered.
std::vector<KernelGroup> ReadKernelGroups(int family, CNetlinkApi &api);

// Only the routing dump: 0 and the memberships in `groups` (devices named
// through `api`), or the system's error number: EOPNOTSUPP or EINVAL from a
// kernel that offers no dump of `family`, EAGAIN when it did not answer,
// ENOBUFS when the answer overran the socket again and again.
int DumpKernelGroups(int family, CNetlinkApi &api, std::vector<KernelGroup> &groups);

// The same into `tables`, entry by entry as the dump arrives, each device
// named once: what the join's check reads, at 8 bytes an IPv4 group. On an
// error `tables` is as it was.
int DumpKernelGroups(int family, CNetlinkApi &api, KernelTables &tables);
// The calling thread's memberships of `family` added to `tables`: the dump,
// else the /proc table, as ReadKernelGroups reads them. The caller finishes
// the tables once both families are in.
void ReadKernelTables(int family, CNetlinkApi &api, KernelTables &tables);

// Parses the text of /proc/net/igmp. Lines it does not understand are skipped.
std::vector<KernelGroup> ParseIgmpTable(const std::string &text);

// The IGMP version ("V1", "V2", "V3") each device in the text of
// /proc/net/igmp speaks, by device index.
std::unordered_map<unsigned, std::string> ParseIgmpVersions(const std::string &text);

// The IGMP version of the calling thread's devices in `devices` (all of
// them when empty), from /proc/net/igmp. The kernel shows it nowhere else;
// the reading stops as soon as every device asked for is seen, which is at
// the start of the file for a device listed before the one with many groups.
// A device that holds no IPv4 group is not listed, and asking for one reads
// the whole file.
std::unordered_map<unsigned, std::string> ReadIgmpVersions(const std::unordered_set<unsigned> &devices = {});

// The text of the calling thread's /proc/net/<name>, or of /proc/net/<name>
// where /proc/thread-self is missing; empty when neither can be read.
std::string KernelTableText(const std::string &name);

// The text of the calling thread's /proc/net/igmp; empty when it cannot be read.
std::string ReadIgmpTable();

// Parses the text of /proc/net/igmp6 into the same entries (family AF_INET6).
std::vector<KernelGroup> ParseIgmp6Groups(const std::string &text);

// The text of the calling thread's /proc/net/igmp6; empty when it cannot be
// read (IPv6 switched off, for one).
std::string ReadIgmp6Text();
