/*
 * Holds spare descriptors on /dev/null that Release gives up and Take opens again.
 */
#include "DescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

CDescriptorReserve::CDescriptorReserve()
{
    // Marks each slot empty, since Take fills only negative ones.
    fds.fill(-1);
    Take();
}

CDescriptorReserve::~CDescriptorReserve()
{
    Release();
}

void CDescriptorReserve::Release()
{
    for (int &fd : fds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void CDescriptorReserve::Take()
{
    for (int &fd : fds)
        if (fd < 0)
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
