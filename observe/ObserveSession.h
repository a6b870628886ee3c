#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DeliveryFindings.h"
#include "ObserveClient.h"
#include "TrafficSilence.h"

// The observing helper as a loop without a window holds it: started at the
// first join, handed the list and the interfaces that hold its groups after
// every join, read when its descriptor is readable; the log says when a
// querier goes missing or comes back and when a group that had traffic falls
// silent or comes back. Sends never wait longer than `sendWaitMs`; what is
// left is written on OnWritable (or with the next read).
//
// Silence is judged on the helper's own ticks: a group is silent when a tick
// of the helper, which has counted everything up to it, comes 10 s after the
// group's last datagram. A helper that is stopped, dead or restarting sends
// no tick, so nothing is called silent then; it is said to be not answering
// instead, once, when it is late.
class CObserveSession {
public:
    using Clock = std::chrono::steady_clock;

    // `command`: the helper and its arguments; empty: no observing at all.
    CObserveSession(std::vector<std::string> command, CObserveClient::LogLine log, int sendWaitMs = 0);

    // After a join: starts the helper when it is not running and sends the
    // plan's groups and the interfaces that hold them.
    void OnJoined(const JoinPlan &plan, const std::vector<std::string> &interfaces);
    // For poll; -1 when the helper is not running.
    int Descriptor() const { return client.Descriptor(); }
    void OnReadable();
    // Whether the caller should wait for the descriptor to be writable.
    bool WantsWrite() const { return client.WantsWrite(); }
    void OnWritable();
    // Asks the helper for a look at the wire (see CObserveClient::Observe).
    bool Observe(const GroupLine &line, const std::string &interface, int seconds,
                 CObserveClient::ObservationDone done);
    // Tells the helper to end; it is waited for when the session goes.
    void AskToEnd() { client.AskToEnd(); }
    // When OnDeadline is due next: a group that may fall silent, or the
    // helper late with its reports.
    std::optional<Clock::time_point> NextDeadline() const;
    // Whether the helper's state changed (it is now not answering).
    bool OnDeadline();

    const CObserveClient &Client() const { return client; }
    CDeliveryFindings &Findings() { return findings; }
    const CDeliveryFindings &Findings() const { return findings; }

    // What the log says when the helper is late, and when it answers again.
    static constexpr const char *NotAnsweringLine =
        "Traffic watch not answering: the observing helper has sent nothing for a while; its last figures are held, "
        "and no group is called silent until it answers";
    static constexpr const char *AnsweringLine = "Traffic watch answering again";

private:
    void Report();
    void CheckSilence();
    // The wall-clock time a group may next be called silent, when a tick of
    // the helper there would tell; 0 when none.
    int64_t NextSilenceNs() const;

    std::vector<std::string> command;
    CObserveClient::LogLine log;
    int sendWaitMs;
    CObserveClient client;
    CTrafficSilence silence;
    CDeliveryFindings findings;
    bool told = false; // the helper's failure has been logged
    bool toldLate = false;
};
