#include <cstdio>
#include <exception>
#include <memory>

#include <QMessageBox>

#include "AppIcon.h"
#include "AppPaths.h"
#include "AppWindows.h"
#include "Application.h"
#include "CommandLine.h"
#include "EarlySignals.h"
#include "FileLimit.h"
#include "FileLocations.h"
#include "HeadlessHandOver.h"
#include "Log.h"
#include "ProgramFiles.h"
#include "SignalBridge.h"
#include "SingleInstance.h"

namespace {

// Closes open modal boxes and dialogs first, so that a close request from
// outside also works while one of them runs its own loop.
void CloseEverything()
{
    for (int guard = 0; guard < 16; ++guard) {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            break;
        modal->close();
    }
    if (frmMain)
        frmMain->CloseQuietly();
}

// A later start on the same settings file brings this window to the front.
void RaiseMainWindow()
{
    if (!frmMain)
        return;
    frmMain->setWindowState(frmMain->windowState() & ~Qt::WindowMinimized);
    frmMain->show();
    frmMain->raise();
    frmMain->activateWindow();
}

} // namespace

int main(int argc, char *argv[])
{
    EarlySignals::Install();
    // Before any QApplication, so that --help and --version need no display.
    const CommandLine commandLine = CommandLine::Parse(argc, argv);
    if (commandLine.action == CommandLine::Action::Exit) {
        commandLine.Print();
        return commandLine.exitCode;
    }
    const ProgramOptions &options = commandLine.options;
    const FileLocations files = ProgramFiles(options.settingsFile, ExecutablePath());
    if (commandLine.action == CommandLine::Action::Headless) {
        // Replaced by the program without a window before anything of the
        // toolkit starts; it only reads the settings file, so no folder is made.
        return ExecHeadless(ExecutablePath(), HandOverArguments(options, files.settingsFile));
    }
    // Large group lists need a socket per few groups.
    RaiseOpenFileLimit();
    if (const std::string error = CreatePrivateFolders(files.privateFolders); !error.empty())
        std::fprintf(stderr, "velmora: %s\n", error.c_str());

    TApplication app(argc, argv);
    try {
        TApplication::SetTitle("Velmora");
        QGuiApplication::setDesktopFileName(VELMORA_APP_ID);
        app.setWindowIcon(AppIcon());
        // Only the main window's close ends the program.
        app.setQuitOnLastWindowClosed(false);

        SingleInstance instance(QString::fromLocal8Bit(files.settingsFile.c_str()));
        switch (instance.Claim()) {
        case SingleInstance::Role::HandedOver:
            return 0;
        case SingleInstance::Role::NoAnswer: {
            std::fprintf(stderr, "velmora: %s\n", qPrintable(instance.Error()));
            QMessageBox box(QMessageBox::Critical, TApplication::Title(),
                            "Velmora cannot start on this settings file:\n" + instance.Error(), QMessageBox::Ok);
            box.exec();
            return 1;
        }
        case SingleInstance::Role::Unguarded:
            std::fprintf(stderr, "velmora: %s; a second copy on this settings file is not prevented\n",
                         qPrintable(instance.Error()));
            break;
        case SingleInstance::Role::First:
            break;
        }
        QObject::connect(&instance, &SingleInstance::activationRequested, &app, RaiseMainWindow);
        // From here the copy is ending: a new start waits for the lock.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::StopListening);

        TfrmMain::Environment environment = TfrmMain::Environment::System(files.settingsFile, files.logFile);
        environment.metricsFile = options.metricsFile;
        environment.metricsOptions = MetricsOptions{options.metricsPerGroup, options.metricsSeriesLimit, {}};
        AppWindows windows(std::move(environment), QApplication::applicationFilePath());

        SignalBridge closeSignals;
        QObject::connect(&closeSignals, &SignalBridge::closeRequested, &app, CloseEverything);
        // The desktop session ending is a close request like any other.
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, CloseEverything);

        frmMain->show();
        app.exec();
    } catch (const std::exception &error) {
        app.ReportError(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        app.ReportError(QString());
    }
    return 0;
}
