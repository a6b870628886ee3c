#include <exception>
#include <memory>

#include <QIcon>

#include "Application.h"
#include "FormAbout.h"
#include "FormMain.h"
#include "FormSettings.h"
#include "LogUnit.h"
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
    TApplication app(argc, argv);
    try {
        TApplication::SetTitle("Velmora");
        app.setWindowIcon(QIcon(":/velmora/velmora.xpm"));
        // Only the main window's close ends the program.
        app.setQuitOnLastWindowClosed(false);

        auto main = std::make_unique<TfrmMain>(TfrmMain::Environment::System());
        frmMain = main.get();
        auto settings = std::make_unique<TfrmSettings>(main.get());
        frmSettings = settings.get();
        auto about = std::make_unique<TfrmAbout>(QApplication::applicationFilePath(), main.get());
        frmAbout = about.get();
        auto log = std::make_unique<TfrmLog>();
        frmLog = log.get();

        SignalBridge closeSignals;
        QObject::connect(&closeSignals, &SignalBridge::closeRequested, &app, CloseEverything);
        // The desktop session ending is a close request like any other.
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, CloseEverything);

        frmMain->show();
        app.exec();

        // Destroyed in the reverse order of creation; the log window lets go
        // of the logger before the main window destroys it.
        frmLog = nullptr;
        log.reset();
        frmAbout = nullptr;
        about.reset();
        frmSettings = nullptr;
        settings.reset();
        frmMain = nullptr;
        main.reset();
    } catch (const std::exception &error) {
        app.ReportError(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        app.ReportError(QString());
    }
    return 0;
}
