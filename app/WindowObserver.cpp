/*
 * Connects the helper's session to the Qt event loop. A readable descriptor leads to a session
 * read, a newly armed deadline and the `changed` callback, after which StatusSuffix and ShowIn can
 * take the new state from the session's client. Session calls can queue output or close the
 * descriptor, so the notifiers are matched to the session again after each call that may do so.
 * One single-shot timer covers the session's next deadline.
 */
#include "WindowObserver.h"

#include <QSocketNotifier>
#include <QTimer>

#include "FormMemberships.h"
#include "QuerierSockets.h"
#include "TrafficColumns.h"
#include "TrafficStatus.h"

TWindowObserver::TWindowObserver(std::vector<std::string> command, CObserveClient::LogLine log, QObject *parent)
    : QObject(parent), session(std::move(command), std::move(log)), tmrSilence(new QTimer(this))
{
    setObjectName("WindowObserver");
    tmrSilence->setObjectName("tmrSilence");
    tmrSilence->setSingleShot(true);
    connect(tmrSilence, &QTimer::timeout, this, [this] {
        const bool late = session.OnDeadline();
        // The timer fires once per start, so the next deadline has to be armed here whether or not
        // this one found anything late.
        ArmDeadline();
        if (late && changed)
            changed();
    });
}

TWindowObserver::~TWindowObserver()
{
    // The notifiers go before the helper's descriptor is closed.
    notifier.reset();
    writeNotifier.reset();
}

void TWindowObserver::OnJoined(const JoinPlan &plan)
{
    OnJoined(plan, InterfacesOfPlan(plan));
}

void TWindowObserver::OnJoined(const JoinPlan &plan, const std::vector<std::string> &interfaces)
{
    session.OnJoined(plan, interfaces);
    Watch();
    if (changed)
        changed();
}

// Deletes an outdated read notifier at once, so it must not run inside that notifier's signal;
// notifierActivated therefore replaces its own and calls only WatchWrites.
void TWindowObserver::Watch()
{
    const int fd = session.Descriptor();
    if (!notifier || notifier->socket() != fd) {
        notifier.reset();
        if (fd >= 0) {
            notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            connect(notifier.get(), &QSocketNotifier::activated, this, &TWindowObserver::notifierActivated);
        }
    }
    WatchWrites();
}

void TWindowObserver::WatchWrites()
{
    // -1 stands for nothing to write. A write notifier would fire continually on an idle writable
    // descriptor, so it exists only while output is waiting.
    const int fd = session.WantsWrite() ? session.Descriptor() : -1;
    if (writeNotifier && writeNotifier->socket() == fd)
        return;
    if (writeNotifier) {
        // Not deleted here: this may run inside the notifier's own signal.
        writeNotifier->setEnabled(false);
        writeNotifier.release()->deleteLater();
    }
    if (fd < 0)
        return;
    writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(writeNotifier.get(), &QSocketNotifier::activated, this, &TWindowObserver::writeNotifierActivated);
}

void TWindowObserver::writeNotifierActivated()
{
    // Off before the session writes, because writing may end with the descriptor closed.
    writeNotifier->setEnabled(false);
    session.OnWritable();
    // Only part of the queue went out: the same notifier waits for the next chance.
    if (session.WantsWrite() && session.Descriptor() == writeNotifier->socket()) {
        writeNotifier->setEnabled(true);
        return;
    }
    // Written out, or the helper has ended (then the read notifier goes too).
    Watch();
    // With the descriptor gone no further read will announce the end, so it is told here.
    if (session.Descriptor() < 0 && changed)
        changed();
}

bool TWindowObserver::Observe(const GroupLine &line, const std::string &interface, int seconds,
                              CObserveClient::ObservationDone done)
{
    const bool asked = session.Observe(line, interface, seconds, std::move(done));
    // Output the request leaves queued would otherwise have no notifier to send it.
    WatchWrites();
    return asked;
}

void TWindowObserver::notifierActivated()
{
    // The descriptor is closed once the helper has ended: stop watching it first.
    notifier->setEnabled(false);
    session.OnReadable();
    // When the descriptor has changed or closed, the pointer is left empty until Watch makes a new
    // notifier.
    if (session.Descriptor() == notifier->socket())
        notifier->setEnabled(true);
    else
        notifier.release()->deleteLater(); // not deleted inside its own signal
    // A read flushes what it can of the queue too.
    WatchWrites();
    ArmDeadline();
    if (changed)
        changed();
}

void TWindowObserver::ArmDeadline()
{
    const auto deadline = session.NextDeadline();
    if (!deadline) {
        tmrSilence->stop();
        return;
    }
    // Rounded up, so that 0.4 ms left becomes 1 ms; cut to 0, the timer would fire over and over
    // until the deadline came.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - CObserveSession::Clock::now());
    // A deadline already past gives a negative wait, which becomes 0 and fires on the next pass of
    // the event loop.
    tmrSilence->start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
}

std::string TWindowObserver::StatusSuffix() const
{
    const CObserveClient &client = session.Client();
    return TrafficStatusSuffix(client.GetState(), client.Traffic(), client.MissingQueriers(), WallClockNs());
}

void TWindowObserver::ShowIn(TfrmMemberships &window) const
{
    const CObserveClient &client = session.Client();
    window.Traffic()->SetTraffic(client.GetState(), client.Traffic(), client.Detail(), client.TrafficGeneration());
    window.SetPermissionNeeded(client.GetState() == CObserveClient::State::NeedsPermission);
    window.Traffic()->SetStreams(client.Streams(), WallClockNs());
    window.SetQueriers(
        QString::fromStdString(QuerierLines(client.GetState(), client.Queriers(), client.MissingQueriers())));
}
