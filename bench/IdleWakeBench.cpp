// How often the real main window wakes while nothing happens: the event
// loop's wake-ups and the timer events it delivers, counted over some seconds
// after the start-up join, against a bare window in the same run. The sockets
// and the routing socket are the tests' fakes, so nothing reaches a network.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTimerEvent>
#include <QPlainTextEdit>
#include <QWidget>

#include "AppWindows.h"
#include "FakeNetlinkApi.h"
#include "FakeSocketApi.h"
#include "LogUnit.h"
#include "TempDir.h"

namespace {

// Counts the loop's wake-ups and the timer events, by receiver.
class WakeCounter : public QObject {
public:
    WakeCounter()
    {
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this, [this] { ++wakes; });
        qApp->installEventFilter(this);
    }
    ~WakeCounter() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer) {
            ++timers;
            ++byReceiver[watched->objectName().isEmpty() ? watched->metaObject()->className()
                                                         : watched->objectName().toStdString()];
        }
        return false;
    }

    long wakes = 0;
    long timers = 0;
    std::map<std::string, long> byReceiver;
};

// Runs the event loop as the program does, for `milliseconds`.
void Run(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    double wakesPerSecond = 0;
    double timersPerSecond = 0;
    std::map<std::string, long> byReceiver;
};

Figures Count(int seconds)
{
    WakeCounter counter;
    Run(seconds * 1000);
    // Less the wake and the timer event that end the count.
    counter.byReceiver.erase("QSingleShotTimer");
    return {(counter.wakes - 1) / double(seconds), (counter.timers - 1) / double(seconds), counter.byReceiver};
}

void Print(const char *name, const Figures &ours, const Figures &bare)
{
    std::printf("%-38s %5.2f wake-ups/s, %5.2f timer events/s; bare window %5.2f wake-ups/s, %5.2f timer events/s, "
                "ratio %.2f (target <= 1 wake-up/s beyond the caret's blink)\n",
                name, ours.wakesPerSecond, ours.timersPerSecond, bare.wakesPerSecond, bare.timersPerSecond,
                bare.wakesPerSecond > 0 ? ours.wakesPerSecond / bare.wakesPerSecond : 0.0);
    for (const auto &[receiver, count] : ours.byReceiver)
        std::printf("    timer events of %s: %ld\n", receiver.c_str(), count);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    constexpr int seconds = 5;

    Figures bare;
    Figures bareCaret;
    {
        QWidget plain;
        plain.resize(300, 300);
        plain.show();
        Run(300);
        bare = Count(seconds);
        // The same with a focused text field: its caret blinks at the desktop's rate.
        QPlainTextEdit field(&plain);
        field.show();
        QApplication::setActiveWindow(&plain);
        field.setFocus();
        Run(300);
        bareCaret = Count(seconds);
    }

    TempDir dir;
    FakeSocketApi sockets;
    FakeNetlinkApi netlink;
    TfrmMain::Environment environment;
    environment.screenSize = [] { return ScreenSize{1920, 1080}; };
    environment.settingsFile = dir.File("velmora.json");
    environment.logFile = dir.File("velmora.log");
    environment.showWarning = [](const QString &, const QString &) {};
    environment.membership.sockets = &sockets;
    environment.membership.netlink = &netlink;
    environment.membership.readKernelGroups = [&](int family) { return sockets.KernelGroups(family); };
    environment.membership.readIgmpVersions = [&](const std::unordered_set<unsigned> &) {
        return sockets.IgmpVersions();
    };
    AppWindows windows(environment, QString());
    frmMain->show();
    // The start-up join, its log line and the flush after it.
    Run(2000);
    std::printf("Idle wake-ups over %d s, after the start-up join (%zu groups joined)\n", seconds, sockets.memberships.size());
    Print("main window, focus in the group list", Count(seconds), bareCaret);
    frmMain->actShowLogExecute();
    Run(1500);
    Print("main window and log window", Count(seconds), bare);
    frmLog->hide();
    frmMain->activateWindow();
    frmMain->setFocus();
    // With no text field focused there is no caret to blink.
    frmMain->findChild<QWidget *>("btnUpdate")->setFocus();
    Run(300);
    Print("main window, focus on the button", Count(seconds), bare);
    return 0;
}
