#include "DescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

CDescriptorReserve::CDescriptorReserve()
{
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

int CDescriptorReserve::Held() const
{
    int held = 0;
    for (const int fd : fds)
        held += fd >= 0 ? 1 : 0;
    return held;
}
