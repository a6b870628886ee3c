// The helper's memory floor: a process with nothing but a packet ring of the
// helper's size on the named interface, with a filter that passes nothing,
// held until a signal ends it. No library of the program is linked.
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <poll.h>

#include "BareRing.h"

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: bare_ring INTERFACE\n", stderr);
        return 2;
    }
    BareRing ring;
    if (const int error = ring.Open(::if_nametoindex(argv[1]), {sock_filter{BPF_RET | BPF_K, 0, 0, 0}}); error != 0) {
        std::fprintf(stderr, "bare_ring: %s\n", std::strerror(error));
        return 1;
    }
    pollfd ready{ring.Descriptor(), POLLIN, 0};
    ::poll(&ready, 1, -1);
    return 0;
}
