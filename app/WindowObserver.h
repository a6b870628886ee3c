#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "JoinObserver.h"
#include "ObserveSession.h"

class QSocketNotifier;
class QTimer;
class TfrmMemberships;

// The observing helper for the window program: started at the first join,
// handed the groups after every join, read on the GUI thread when its
// descriptor is readable and written when it is writable (never waited
// for), and the silence of groups checked on a timer. `changed` is called
// after each read.
class TWindowObserver final : public QObject, public CJoinObserver {
public:
    // `command`: the helper and its arguments; empty: no observing.
    TWindowObserver(std::vector<std::string> command, CObserveClient::LogLine log, QObject *parent = nullptr);
    ~TWindowObserver() override;

    void OnJoined(const JoinPlan &plan) override;
    // The same with the interfaces that hold the groups.
    void OnJoined(const JoinPlan &plan, const std::vector<std::string> &interfaces);
    // Tells the helper to end, for a program that is ending.
    void AskToEnd() override { session.AskToEnd(); }
    const CObserveClient &Client() const { return session.Client(); }
    const CObserveSession &Session() const { return session; }
    // What the status bar adds to the memberships it counts.
    std::string StatusSuffix() const;
    // Puts the traffic and the queriers into the memberships window.
    void ShowIn(TfrmMemberships &window) const;
    // Asks the running helper for a look at the wire; false when it is not
    // running. `done` is called on this thread.
    bool Observe(const GroupLine &line, const std::string &interface, int seconds,
                 CObserveClient::ObservationDone done);

    std::function<void()> changed;

private:
    void Watch();
    void notifierActivated();
    void writeNotifierActivated();
    void WatchWrites();
    void ArmDeadline();

    CObserveSession session;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
    QTimer *const tmrSilence;
};
