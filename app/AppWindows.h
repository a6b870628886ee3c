#pragma once

#include <memory>

#include <QString>

#include "FormMain.h"

class TfrmAbout;
class TfrmLog;
class TfrmSettings;

// The program's four windows, created once in the order main window,
// settings dialog, About box, log window, each published in its global, and
// destroyed in the reverse order: the log window lets go of the logger
// before the main window destroys it.
class AppWindows {
public:
    AppWindows(TfrmMain::Environment environment, const QString &programFile);
    ~AppWindows();

    AppWindows(const AppWindows &) = delete;
    AppWindows &operator=(const AppWindows &) = delete;

private:
    std::unique_ptr<TfrmMain> main;
    std::unique_ptr<TfrmSettings> settings;
    std::unique_ptr<TfrmAbout> about;
    std::unique_ptr<TfrmLog> log;
};
