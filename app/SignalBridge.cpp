/*
 * Carries a signal from its handler to the event loop through a pipe kept in file-wide
 * descriptors, since a handler receives no object. The pipe and its notifier must exist before the
 * handler is routed; at the end signals are ignored before the pipe closes.
 */
#include "SignalBridge.h"

#include "EarlySignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

int pipeFds[2] = {-1, -1};

void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe drops the byte without harm, as it is readable already.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    // The interrupted code may still need its errno, which write can change.
    errno = saved;
}

} // namespace

SignalBridge::SignalBridge(QObject *parent) : QObject(parent)
{
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "velmora: cannot pass stop signals to the window (pipe2: %s); they end the program at once\n",
                     std::strerror(errno));
        return;
    }
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalBridge::readSignal);
    EarlySignals::Route(OnSignal, SA_RESTART);
}

SignalBridge::~SignalBridge()
{
    // The bridge goes when the program shuts down; a signal from then on
    // must neither end it with a signal status nor start a second close.
    EarlySignals::IgnoreFromNowOn();
    delete notifier;
    for (int &fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool SignalBridge::StopPending()
{
    if (pipeFds[0] < 0)
        return false;
    pollfd slot{pipeFds[0], POLLIN, 0};
    return ::poll(&slot, 1, 0) > 0;
}

void SignalBridge::readSignal()
{
    char bytes[16];
    // Emptying the pipe turns several waiting signals into one closeRequested.
    while (::read(pipeFds[0], bytes, sizeof bytes) > 0) {
    }
    emit closeRequested();
}
