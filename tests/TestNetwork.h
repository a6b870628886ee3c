#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>

// Two network namespaces joined by a veth pair, each end with an address
// from the documentation range and a route for all multicast groups. Made
// with iproute2; needs root. `skipReason` says why it could not be made.
class TestNetwork {
public:
    static constexpr const char *JoinerAddress = "192.0.2.1";
    static constexpr const char *PeerAddress = "192.0.2.2";
    static constexpr const char *JoinerDevice = "vm-join";
    static constexpr const char *PeerDevice = "vm-peer";

    TestNetwork() : TestNetwork("velmora", JoinerDevice, PeerDevice, nullptr) {}

    // Deletes the veth pair if it is there and makes it again with its
    // addresses and routes, as a re-plugged adapter comes back.
    bool RemakeLink()
    {
        // The first time there is no link yet to delete.
        Ignore(std::system((In(joiner) + "ip link del " + joinerDevice + " 2>/dev/null").c_str()));
        std::vector<std::string> commands = {
            "ip link add " + joinerDevice + " netns " + joiner + " type veth peer name " + peerDevice + " netns "
                + peer,
            In(joiner) + "ip link set lo up",
            In(peer) + "ip link set lo up",
            In(joiner) + "ip addr add " + JoinerAddress + "/24 dev " + joinerDevice,
            In(peer) + "ip addr add " + PeerAddress + "/24 dev " + peerDevice,
        };
        if (moreAddresses)
            for (std::string &command : moreAddresses(In(joiner), In(peer)))
                commands.push_back(std::move(command));
        commands.insert(commands.end(), {
            In(joiner) + "ip link set " + joinerDevice + " up",
            In(peer) + "ip link set " + peerDevice + " up",
            In(joiner) + "ip route add 224.0.0.0/4 dev " + joinerDevice,
            In(peer) + "ip route add 224.0.0.0/4 dev " + peerDevice,
        });
        return Run(commands);
    }

    // Runs iproute2 commands in order; the first failure becomes skipReason.
    bool Run(const std::vector<std::string> &commands)
    {
        for (const std::string &command : commands) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
                skipReason = "could not set up the test network (" + command + ")";
                return false;
            }
        }
        return true;
    }

    ~TestNetwork()
    {
        // Best effort: a namespace that is already gone needs no removal.
        for (const std::string *ns : {&joiner, &peer})
            if (!ns->empty())
                Ignore(std::system(("ip netns del " + *ns + " 2>/dev/null").c_str()));
    }

    TestNetwork(const TestNetwork &) = delete;
    TestNetwork &operator=(const TestNetwork &) = delete;

    static std::string In(const std::string &ns) { return "ip netns exec " + ns + " "; }

    std::string skipReason;
    std::string joiner;
    std::string peer;

protected:
    // Commands that add addresses of a kind of network of its own, given the
    // prefixes that run a command in the joiner's and in the peer's namespace.
    using AddressCommands = std::vector<std::string> (*)(const std::string &inJoiner, const std::string &inPeer);

    // Namespaces named after `prefix` and this process, with the veth ends
    // named as given; `more` adds addresses before the link comes up.
    TestNetwork(const std::string &prefix, std::string joinerName, std::string peerName, AddressCommands more)
        : joinerDevice(std::move(joinerName)), peerDevice(std::move(peerName)), moreAddresses(more)
    {
        if (::geteuid() != 0) {
            skipReason = "needs root to create network namespaces (CI runs as root)";
            return;
        }
        const std::string id = std::to_string(::getpid());
        joiner = prefix + "-join-" + id;
        peer = prefix + "-peer-" + id;
        if (!Run({"ip netns add " + joiner, "ip netns add " + peer}))
            return;
        RemakeLink();
    }

private:
    // For cleanup whose failure changes nothing.
    static void Ignore(int) {}

    std::string joinerDevice;
    std::string peerDevice;
    AddressCommands moreAddresses;
};

// Moves the calling thread into a named namespace for its lifetime.
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string &name)
    {
        original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = original >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~ScopedNetns()
    {
        // A thread that stayed in the test's namespace would run every later
        // test there, against the wrong tables and links.
        if (entered && ::setns(original, CLONE_NEWNET) != 0) {
            std::perror("setns back to the thread's own network namespace");
            std::abort();
        }
        if (original >= 0)
            ::close(original);
    }
    ScopedNetns(const ScopedNetns &) = delete;
    ScopedNetns &operator=(const ScopedNetns &) = delete;

    bool entered = false;

private:
    int original = -1;
};

// Group memberships per device, as the kernel lists them in /proc/net/igmp
// of the calling thread's namespace, with the number of users of each.
inline std::map<std::string, std::map<std::string, int>> IgmpMemberships(
    const std::string &file = "/proc/thread-self/net/igmp")
{
    std::map<std::string, std::map<std::string, int>> result;
    std::ifstream in(file);
    std::string line, device;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!line.empty() && line[0] != '\t') {
            std::string index;
            fields >> index >> device;
            continue;
        }
        std::string hex;
        int users = 0;
        if (!(fields >> hex >> users) || device.empty())
            continue;
        // The kernel prints the address as a native-endian number.
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(std::stoul(hex, nullptr, 16));
        result[device][inet_ntoa(address)] = users;
    }
    return result;
}

inline size_t OpenDescriptorCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}
