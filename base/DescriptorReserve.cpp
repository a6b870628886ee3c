/*
 * Fills the reserve with descriptors on /dev/null; Take opens only the empty places, so repeating
 * it is harmless.
 */
#include "DescriptorReserve.h"

#include <fcntl.h>

CDescriptorReserve::CDescriptorReserve() { Take(); }

void CDescriptorReserve::Release()
{
    for (FileDescriptor &fd : fds)
        fd.Reset();
}

void CDescriptorReserve::Take()
{
    for (FileDescriptor &fd : fds)
        if (fd.get() < 0)
            fd.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}
