#include <exception>
#include <memory>

#include <QIcon>

#include "AppWindows.h"
#include "Application.h"
#include "FileLimit.h"
#include "SignalBridge.h"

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
        frmMain->close();
}

} // namespace

int main(int argc, char *argv[])
{
    // Large group lists need a socket per few groups.
    RaiseOpenFileLimit();
    TApplication app(argc, argv);
    try {
        TApplication::SetTitle("Velmora");
        app.setWindowIcon(QIcon(":/velmora/velmora.xpm"));
        // Only the main window's close ends the program.
        app.setQuitOnLastWindowClosed(false);

        AppWindows windows(TfrmMain::Environment::System(), QApplication::applicationFilePath());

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
