/*
 * Creates the windows, with the settings dialog and the About box as children of the main window,
 * and clears each global pointer before its window is deleted, so that none is left dangling.
 */
#include "AppWindows.h"

#include "FormAbout.h"
#include "FormSettings.h"
#include "LogUnit.h"
#include "WindowAccessible.h"

AppWindows::AppWindows(TfrmMain::Environment environment, const QString &programFile)
{
    InstallWindowAccessible();
    main = std::make_unique<TfrmMain>(environment);
    frmMain = main.get();
    settings = std::make_unique<TfrmSettings>(main.get());
    frmSettings = settings.get();
    settings->logFileName = QString::fromLocal8Bit(environment.logFile.c_str());
    about = std::make_unique<TfrmAbout>(programFile, main.get());
    frmAbout = about.get();
    log = std::make_unique<TfrmLog>();
    log->logFileName = environment.logFile;
    frmLog = log.get();
}

AppWindows::~AppWindows()
{
    frmLog = nullptr;
    log.reset();
    frmAbout = nullptr;
    // Like the settings dialog, it must go before its parent, which would otherwise delete it
    // first.
    about.reset();
    frmSettings = nullptr;
    settings.reset();
    frmMain = nullptr;
    main.reset();
}
