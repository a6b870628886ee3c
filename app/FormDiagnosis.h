#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <QDialog>

#include "Diagnosis.h"
#include "Settings.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The "Diagnose" box of the memberships window: runs the diagnosis of one
// group off the GUI thread (it watches the wire for a few seconds) and
// shows its lines, monospace and copyable, with the verdict as summary.
class TfrmDiagnosis final : public QDialog {
public:
    // What runs the checks; RunDiagnosis with the system's environment
    // unless a test puts its own.
    using Runner = std::function<int(const Settings &, const std::string &group, std::ostream &out)>;

    explicit TfrmDiagnosis(QWidget *parent = nullptr);
    ~TfrmDiagnosis() override;

    // Starts the diagnosis of `group` (a line of the list or an address) and
    // shows the box; false while one is still running.
    bool Start(const Settings &settings, const std::string &group);
    bool Running() const { return running; }

    // The summary line for the exit verdict of the diagnosis of `group`.
    static QString Summary(const std::string &group, int verdict);

    Runner run;

private:
    void Finished(const QString &lines, int verdict);

    QLabel *const lblSummary;
    QPlainTextEdit *const memoDiagnosis;
    QPushButton *const btnClose;
    std::thread worker;
    bool running = false;
    std::string group;
};
