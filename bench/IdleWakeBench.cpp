// How often the real main window wakes while nothing happens: the event
// loop's wake-ups and the timer events it delivers, counted over some seconds
// after the start-up join, against a bare window in the same run. The sockets
// and the routing socket are the tests' fakes, so nothing reaches a network.
// Then, as root, the program without a window and its observing helper,
// holding 1000 groups in a test network with no traffic: their threads'
// context switches over 60 s, against a bare waiting process in the same run.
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

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "AppWindows.h"
#include "ChildProcess.h"
#include "JoinedGroups.h"
#include "ProcessFigures.h"
#include "Settings.h"
#include "TestNetwork.h"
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

// Voluntary and involuntary context switches of every thread of `pid`:
// each is a wake-up.
long ContextSwitches(pid_t pid)
{
    long total = 0;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

int JoinedGroups() { return JoinedGroupsOf239(7); }

// The program without a window and its helper, idle with 1000 groups.
void HeadlessIdle(const char *self)
{
    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("headless and helper idle wake-ups: skipped, %s\n", network.skipReason.c_str());
        return;
    }
    constexpr int Groups = 1000;
    constexpr int Seconds = 60;
    TempDir dir;
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    for (int i = 0; i < Groups; ++i)
        settings.multicast.groups.push_back("239.7." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    settings.Write(dir.File("velmora.json"));
    ScopedNetns in(network.joiner);
    SpawnOptions options;
    options.out = options.err = "/dev/null";
    ChildProcess bare({self, "--bare-joiner"}, options);
    ChildProcess headless({VELMORA_HEADLESS, "--settings", dir.File("velmora.json")}, options);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((JoinedGroups() < Groups || ObservingHelperOf(headless.pid) < 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t helper = ObservingHelperOf(headless.pid);
    if (helper < 0) {
        std::printf("headless and helper idle wake-ups: no helper came up\n");
        return;
    }
    // Past the start-up's reports and the rates falling to zero.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long headlessBefore = ContextSwitches(headless.pid), helperBefore = ContextSwitches(helper),
               bareBefore = ContextSwitches(bare.pid);
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    const double headlessRate = (ContextSwitches(headless.pid) - headlessBefore) / double(Seconds);
    const double helperRate = (ContextSwitches(helper) - helperBefore) / double(Seconds);
    const double bareRate = (ContextSwitches(bare.pid) - bareBefore) / double(Seconds);
    std::printf("headless program and its helper, %d groups, no traffic, over %d s:\n", Groups, Seconds);
    std::printf("  headless %5.3f wake-ups/s, helper %5.3f wake-ups/s, both %5.3f (target <= 0.2); a bare waiting process %5.3f\n",
                headlessRate, helperRate, headlessRate + helperRate, bareRate);
    headless.Stop(SIGTERM, std::chrono::seconds(10));
    bare.Stop(SIGTERM, std::chrono::seconds(5));
}

// The floor: a process that holds nothing and waits.
int BareJoiner()
{
    ::pause();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "--bare-joiner")
        return BareJoiner();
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
    HeadlessIdle(argv[0]);
    return 0;
}
