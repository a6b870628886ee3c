#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <QDialog>

#include "Diagnosis.h"
#include "ObserveClient.h"
#include "Settings.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The "Diagnose" box of the memberships window: runs the diagnosis of one
// group off the GUI thread (it watches the wire for a few seconds) and
// shows one plain conclusion above its lines, monospace, wrapped and copyable.
// The look at the wire goes through the observing helper, which holds the
// capability this process lacks; without a running helper it is made here.
class TfrmDiagnosis final : public QDialog {
public:
    // What runs the checks; RunDiagnosis with the system's environment and
    // WireLook for the wire unless a test puts its own.
    using Runner = std::function<int(const Settings &, const std::string &group, std::ostream &out)>;
    // Asks the running helper for a look at the wire, on the GUI thread;
    // false when none runs (see CObserveClient::Observe).
    using HelperLook = std::function<bool(const GroupLine &line, const std::string &interface, int seconds,
                                          CObserveClient::ObservationDone done)>;

    explicit TfrmDiagnosis(QWidget *parent = nullptr);
    ~TfrmDiagnosis() override;

    // Starts the diagnosis of `group` (a line of the list or an address) and
    // shows the box; false while one is still running.
    bool Start(const Settings &settings, const std::string &group);
    bool Running() const { return running; }

    // The plain conclusion of the diagnosis of `group` from its verdict and its lines.
    static QString Summary(const std::string &group, int verdict, const QString &lines);

    Runner run;
    HelperLook helperLook;

    // The diagnosis's look at the wire: through the helper when helperLook
    // has one running, else in this process. Called off the GUI thread.
    Observation WireLook(const GroupLine &line, const std::string &interface, int seconds);

private:
    void Finished(const QString &lines, int verdict);

    QLabel *const lblSummary;
    QPlainTextEdit *const memoDiagnosis;
    QPushButton *const btnClose;
    std::thread worker;
    bool running = false;
    std::string group;
    std::atomic<bool> closing{false};
};
