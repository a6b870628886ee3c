/*
 * Reads and lowers one capability through the raw capget and capset system calls. Their version 3
 * layout splits each set into two 32-bit words, hence the arrays of two; the bit handled here lies
 * in the first.
 */
#include "NetRawHandOver.h"

#include <cstdint>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint32_t NetRaw = 1u << CAP_NET_RAW;
static_assert(CAP_NET_RAW < 32, "CAP_NET_RAW is in the first word of the sets");

bool Get(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

} // namespace

NetRawSets ReadNetRawSets()
{
    __user_cap_data_struct data[2] = {};
    NetRawSets sets;
    if (!Get(data))
        return sets;
    sets.effective = (data[0].effective & NetRaw) != 0;
    sets.permitted = (data[0].permitted & NetRaw) != 0;
    sets.inheritable = (data[0].inheritable & NetRaw) != 0;
    sets.ambient = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0) == 1;
    return sets;
}

bool LowerNetRaw(bool passOn)
{
    __user_cap_data_struct data[2] = {};
    if (!Get(data))
        return false;
    // Nothing left to clear counts as success: with `passOn` a clear effective bit is enough,
    // without it the permitted bit must be clear too.
    if ((data[0].effective & NetRaw) == 0 && (passOn || (data[0].permitted & NetRaw) == 0))
        return true;
    data[0].effective &= ~NetRaw;
    if (!passOn) {
        // Out of the permitted set, it leaves the ambient one as well.
        data[0].permitted &= ~NetRaw;
        // The kernel doesn't derive the inheritable set from the permitted one, so it is cleared
        // separately.
        data[0].inheritable &= ~NetRaw;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}
