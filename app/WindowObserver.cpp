#include "WindowObserver.h"

#include <QSocketNotifier>
#include <QTimer>

#include "FormMemberships.h"
#include "QuerierSockets.h"
#include "TrafficColumns.h"
#include "TrafficStatus.h"

TWindowObserver::TWindowObserver(std::vector<std::string> command, std::function<void(const std::string &)> log,
                                 QObject *parent)
    : QObject(parent), session(std::move(command), std::move(log)), tmrSilence(new QTimer(this))
{
    setObjectName("WindowObserver");
    tmrSilence->setObjectName("tmrSilence");
    tmrSilence->setSingleShot(true);
    connect(tmrSilence, &QTimer::timeout, this, [this] {
        session.OnDeadline();
        ArmDeadline();
    });
}

TWindowObserver::~TWindowObserver()
{
    // The notifier goes before the helper's descriptor is closed.
    notifier.reset();
}

void TWindowObserver::OnJoined(const std::vector<std::string> &groups, const std::vector<std::string> &interfaces)
{
    session.OnJoined(groups, interfaces);
    Watch();
    if (changed)
        changed();
}

void TWindowObserver::Watch()
{
    const int fd = session.Descriptor();
    if (notifier && notifier->socket() == fd)
        return;
    notifier.reset();
    if (fd < 0)
        return;
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &TWindowObserver::notifierActivated);
}

void TWindowObserver::notifierActivated()
{
    // The descriptor is closed once the helper has ended: stop watching it first.
    notifier->setEnabled(false);
    session.OnReadable();
    if (session.Descriptor() == notifier->socket())
        notifier->setEnabled(true);
    else
        notifier.release()->deleteLater(); // not deleted inside its own signal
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
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - CObserveSession::Clock::now());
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
    window.Traffic()->SetTraffic(client.GetState(), client.Traffic());
    window.SetQueriers(
        QString::fromStdString(QuerierLines(client.GetState(), client.Queriers(), client.MissingQueriers())));
}
