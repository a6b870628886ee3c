#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include "AppWindows.h"
#include "FakeNetlinkApi.h"
#include "FakeSocketApi.h"
#include "FormAbout.h"
#include "FormMain.h"
#include "FormSettings.h"
#include "Log.h"
#include "LogLines.h"
#include "LogUnit.h"
#include "TempDir.h"

// Creates the four windows as the program does, with the main window's
// files in a temporary directory, a fake socket layer and a recorded
// warning box.
class WindowFixture : public ::testing::Test {
protected:
    struct Warning {
        QString text;
        QString caption;
    };

    void SetUp() override { appSettings = Settings(); }

    void TearDown() override { DestroyWindows(); }

    // `routing`, when given, replaces the fake netlink layer.
    void CreateWindows(CNetlinkApi *routing = nullptr)
    {
        TfrmMain::Environment environment;
        environment.screenSize = [] { return ScreenSize{1920, 1080}; };
        environment.settingsFile = dir.File("velmora.json");
        environment.logFile = dir.File("velmora.log");
        environment.showWarning = [this](const QString &text, const QString &caption) {
            warnings.push_back({text, caption});
        };
        environment.availableGeometry = [this] { return availableGeometry; };
        environment.askSaveFailure = askSaveFailure;
        environment.askRecover = askRecover;
        environment.askSaveAs = askSaveAs;
        environment.membership.netlink = routing ? routing : &netlink;
        environment.observeCommand = observeCommand;
        environment.notify = [this](const QString &title, const QString &text) {
            notices.push_back({text, title});
        };
        // Real sockets: the system's layer and the kernel's own tables.
        if (!realSockets) {
            environment.membership.sockets = &api;
            environment.membership.readKernelGroups = [this](int family) { return api.KernelGroups(family); };
            environment.membership.readIgmpVersions = [this](const std::unordered_set<unsigned> &) {
                return api.IgmpVersions();
            };
        }
        windows = std::make_unique<AppWindows>(environment, QString());
    }

    void DestroyWindows()
    {
        windows.reset();
        if (CSingleton<CLog>::HasInstance()) {
            CSingleton<CLog>::Instance()->SetLogToFile("");
            CSingleton<CLog>::Destroy();
        }
    }

    // Runs the event loop until `done` holds or the time is up.
    template <class Predicate>
    static bool ProcessUntil(Predicate done, int milliseconds = 3000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < milliseconds)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    template <class T>
    static T *Child(QWidget *window, const char *name)
    {
        T *child = window->findChild<T *>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    QString ViewText() const { return Child<QPlainTextEdit>(frmLog, "redMain")->toPlainText(); }

    static std::vector<std::string> Messages(const std::string &lines) { return LoggedMessages(lines); }

    TempDir dir;
    FakeSocketApi api;
    FakeNetlinkApi netlink;
    std::vector<Warning> warnings;
    // The desktop notices the window sent, as text and title.
    std::vector<Warning> notices;
    // Seams the next CreateWindows passes on; empty: the window's own boxes.
    std::function<TfrmMain::SaveFailureAnswer(const QString &, const QString &)> askSaveFailure;
    std::function<QString(const QString &)> askSaveAs;
    // The answer to the box of an unreadable settings file; empty: a warning only.
    std::function<bool(const QString &, const QString &)> askRecover;
    // The observing helper the next CreateWindows starts; empty: none.
    std::vector<std::string> observeCommand;
    // The next CreateWindows joins on the system's sockets, not the fake.
    bool realSockets = false;
    // The screen's work area the window sizes its boxes for.
    QRect availableGeometry{0, 0, 1920, 1050};
    std::unique_ptr<AppWindows> windows;
};
