#pragma once

#include <functional>

#include <QApplication>
#include <QString>

// The application object. Whatever an event handler throws ends up here:
// the error is shown in a message box and the program goes on.
class TApplication : public QApplication {
    Q_OBJECT

public:
    TApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // The program's title: captions the error report and names the program
    // in the About box.
    static QString Title();
    static void SetTitle(const QString &title);

    // Shows one error; a seam so that tests can watch the report.
    std::function<void(const QString &text)> errorReport;

    // Reports an error now, for errors caught outside the event loop.
    void ReportError(const QString &text);
};
