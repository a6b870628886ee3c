#include "FormMain.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "Application.h"
#include "DesktopNotifier.h"
#include "ApplyLogging.h"
#include "FormAbout.h"
#include "FormDiagnosis.h"
#include "FormJoinReport.h"
#include "FormMemberships.h"
#include "FormSettings.h"
#include "GroupEditor.h"
#include "GroupLine.h"
#include "JoinGroups.h"
#include "Log.h"
#include "LogFlushTimer.h"
#include "LogUnit.h"
#include "ModifiedKeyFilter.h"
#include "ObservedMetricsFile.h"
#include "PrintableText.h"
#include "RecoverGroups.h"
#include "FileText.h"
#include "SignalBridge.h"
#include "UdpClient.h"
#include "WindowObserver.h"

TfrmMain *frmMain = nullptr;

QString GroupsToText(const std::vector<std::string> &groups)
{
    QStringList lines;
    for (const std::string &group : groups)
        lines << QString::fromLocal8Bit(group.data(), static_cast<qsizetype>(group.size()));
    return lines.join("\r\n");
}

std::vector<std::string> TextToGroups(const QString &text)
{
    // One conversion of the whole text, then a cut at each line break, which
    // is one byte in the local 8-bit text as well: at tens of thousands of
    // lines, a conversion per line costs more than the rest of the split.
    std::vector<std::string> groups;
    const QByteArray bytes = text.toLocal8Bit();
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    while (at < end) {
        const char *const lineBreak = std::find(at, end, '\n');
        // "\r\n" is one line break; a lone "\r" stays in the line.
        const char *const lineEnd =
            lineBreak != end && lineBreak > at && lineBreak[-1] == '\r' ? lineBreak - 1 : lineBreak;
        groups.emplace_back(at, lineEnd);
        at = lineBreak == end ? end : lineBreak + 1;
    }
    return groups;
}

TfrmMain::Environment TfrmMain::Environment::System(std::string settingsFile, std::string logFile)
{
    Environment environment;
    environment.settingsFile = std::move(settingsFile);
    environment.logFile = std::move(logFile);
    environment.screenSize = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        const QSize size = screen ? screen->size() : QSize(1024, 768);
        return ScreenSize{size.width(), size.height()};
    };
    environment.availableGeometry = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    };
    environment.membership = CMembershipSession::Environment::System();
    std::error_code unknown;
    if (const std::string helper = CObserveClient::HelperPath(std::filesystem::read_symlink("/proc/self/exe", unknown));
        !helper.empty())
        environment.observeCommand = {helper};
    return environment;
}

TfrmMain::TfrmMain(Environment environment, QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , environment(std::move(environment))
    , miFile(menuBar()->addMenu("&File"))
    , miView(menuBar()->addMenu("&View"))
    , miSettings(menuBar()->addMenu("&Configuration"))
    , miHelp(menuBar()->addMenu("&Help"))
    , FileExit(new QAction(style()->standardIcon(QStyle::SP_DialogCloseButton), "E&xit", this))
    , actShowLog(new QAction("&Log", this))
    , actShowMemberships(new QAction("&Memberships", this))
    , actShowSettings(new QAction("&Settings\u2026", this))
    , actShowAbout(new QAction("&About\u2026", this))
    , StatusBar(new QStatusBar(this))
    , pnlTop(new QWidget)
    , lblGroups(new QLabel("&Groups (one per line):", pnlTop))
    , memoGroups(new TGroupEditor)
    , pnlBottom(new QWidget)
    , lblBindAddress(new QLabel("&Bind address", pnlBottom))
    , edBindAddress(new QLineEdit("0.0.0.0", pnlBottom))
    , btnUpdate(new QPushButton("&Join groups", pnlBottom))
    , tmrStartup(new QTimer(this))
    , lblMemberships(new QLabel)
    , btnAttention(new QPushButton)
    , tmrSettle(new QTimer(this))
    , frmMemberships(new TfrmMemberships(this))
    , frmJoinReport(new TfrmJoinReport(this))
    , tmrLogFlush(new LogFlushTimer(this))
    , tmrMetrics(new QTimer(this))
{
    setObjectName("frmMain");
    setWindowTitle("Velmora groups");
    resize(284, 241);
    NameChildren();
    BuildMenus();
    BuildLayout();
    ConnectActions();
    StartService();
    ConnectWindows();
    ApplyWidthLimits();

    FormCreate();
    tmrStartup->start();
}

void TfrmMain::NameChildren()
{
    const std::pair<QObject *, const char *> names[] = {
        {miFile, "miFile"}, {miView, "miView"}, {miSettings, "miSettings"}, {miHelp, "miHelp"},
        {FileExit, "FileExit"}, {actShowLog, "actShowLog"}, {actShowSettings, "actShowSettings"},
        {actShowAbout, "actShowAbout"}, {StatusBar, "StatusBar"}, {pnlTop, "pnlTop"},
        {lblGroups, "lblGroups"}, {memoGroups, "memoGroups"}, {pnlBottom, "pnlBottom"},
        {lblBindAddress, "lblBindAddress"}, {edBindAddress, "edBindAddress"}, {btnUpdate, "btnUpdate"},
        {tmrStartup, "tmrStartup"}, {actShowMemberships, "actShowMemberships"},
        {lblMemberships, "lblMemberships"}, {tmrSettle, "tmrSettle"}, {btnAttention, "btnAttention"},
        {tmrMetrics, "tmrMetrics"},
    };
    for (const auto &[object, name] : names)
        object->setObjectName(name);

}

void TfrmMain::BuildMenus()
{
    // The short hint as tool tip; the long one is not put into the status
    // bar, which holds the membership count.
    FileExit->setToolTip("Exit");
    FileExit->setWhatsThis("Quits the application");
    FileExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    miFile->addAction(FileExit);
    miView->addAction(actShowLog);
    miView->addAction(actShowMemberships);
    miSettings->addAction(actShowSettings);
    miHelp->addAction(actShowAbout);
    setStatusBar(StatusBar);
    // F10 opens the menu bar, as on the Linux desktops.
    auto *menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(menuKey, &QShortcut::activated, this, [this] { menuBar()->setActiveAction(miFile->menuAction()); });
    StatusBar->addWidget(lblMemberships, 1);
    lblMemberships->setMinimumWidth(1);
    btnAttention->setFlat(true);
    btnAttention->setToolTip("Show the rows that need attention");
    btnAttention->setAccessibleDescription("Shows the memberships that need attention");
    btnAttention->hide();
    StatusBar->addPermanentWidget(btnAttention);
    connect(btnAttention, &QPushButton::clicked, this, &TfrmMain::btnAttentionClick);
}

void TfrmMain::BuildLayout()
{
    // Layouts place the controls at whatever size the desktop's font needs;
    // at the default font they land where the design has them.
    auto *top = new QHBoxLayout(pnlTop);
    top->setContentsMargins(8, 6, 8, 4);
    top->addWidget(lblGroups);
    memoGroups->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memoGroups->setLineWrapMode(QPlainTextEdit::NoWrap);
    memoGroups->setTabChangesFocus(true);
    ModifiedKeyFilter::InstallOn(memoGroups);
    ModifiedKeyFilter::InstallOn(edBindAddress);
    lblGroups->setBuddy(memoGroups);
    lblBindAddress->setBuddy(edBindAddress);
    memoGroups->setAccessibleName("Groups");
    memoGroups->setAccessibleDescription("One group per line");
    edBindAddress->setAccessibleName("Bind address");
    btnUpdate->setAccessibleName("Join groups");
    auto *bottom = new QGridLayout(pnlBottom);
    bottom->setContentsMargins(8, 3, 8, 6);
    bottom->setHorizontalSpacing(8);
    bottom->setVerticalSpacing(6);
    bottom->setColumnMinimumWidth(0, 80);
    bottom->addWidget(lblBindAddress, 0, 0);
    bottom->addWidget(edBindAddress, 0, 1, Qt::AlignLeft);
    bottom->setColumnStretch(2, 1);
    // Wide enough for the longest address plus the field's frame.
    edBindAddress->setFixedWidth(std::max(121, edBindAddress->fontMetrics().horizontalAdvance("255.255.255.255") + 16));
    btnUpdate->setMinimumWidth(75);
    bottom->addWidget(btnUpdate, 1, 0, 1, 2, Qt::AlignLeft);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlTop);
    layout->addWidget(memoGroups);
    layout->addWidget(pnlBottom);
    setCentralWidget(central);
}

void TfrmMain::ConnectActions()
{
    connect(FileExit, &QAction::triggered, this, &QWidget::close);
    connect(actShowLog, &QAction::triggered, this, &TfrmMain::actShowLogExecute);
    connect(actShowSettings, &QAction::triggered, this, &TfrmMain::actShowSettingsExecute);
    connect(actShowAbout, &QAction::triggered, this, &TfrmMain::actShowAboutExecute);
    connect(btnUpdate, &QPushButton::clicked, this, &TfrmMain::btnUpdateClick);
    connect(edBindAddress, &QLineEdit::returnPressed, this, &TfrmMain::btnUpdateClick);
    connect(actShowMemberships, &QAction::triggered, this, &TfrmMain::actShowMembershipsExecute);
}

CMembershipSession::Environment TfrmMain::MembershipEnvironment()
{
    // What the window's environment leaves empty is the real one.
    CMembershipSession::Environment core = environment.membership;
    const CMembershipSession::Environment system = CMembershipSession::Environment::System();
    if (!core.sockets)
        core.sockets = system.sockets;
    if (!core.netlink)
        core.netlink = system.netlink;
    if (!core.log)
        core.log = [](const std::string &text, LogSeverity severity) {
            CSingleton<CLog>::Instance()->LogAt(severity, "%s", text.c_str());
        };
    // A stop signal during a long join ends it; the close follows on the event loop.
    if (!core.stopRequested)
        core.stopRequested = &SignalBridge::StopPending;
    if (!core.warn)
        core.warn = [this](const std::string &text) { ShowWarning(QString::fromLocal8Bit(text.c_str())); };
    return core;
}

void TfrmMain::StartService()
{
    CMembershipSession::Environment core = MembershipEnvironment();
    // Owned by the service, which hands it every join's list; the metrics
    // file takes the helper's figures from it.
    auto watcher = std::make_unique<TWindowObserver>(environment.observeCommand, core.log);
    observer = watcher.get();
    auto metrics = ObservedMetricsFile(environment.metricsFile, environment.metricsOptions, observer->Session());
    service = std::make_unique<CMembershipService>(appSettings, std::move(core), std::move(watcher), std::move(metrics));
    service->AddListener([this](const ServiceEvent &event) { OnOutcome(event); });
    session = &service->Session();
    session->changed = [this] {
        // Rows only for a window that shows them: at a /16 they cost tens of
        // MiB, and the status bar counts the session's states instead.
        if (frmMemberships->isVisible())
            frmMemberships->SetRows(session->Rows());
        // The status line and the traffic of the rows shown.
        ShowTraffic();
    };
    observer->changed = [this] { ShowTraffic(); };
    // The network is watched from the event loop; the settle wait is a timer.
    if (session->WatchDescriptor() >= 0) {
        watchNotifier = new QSocketNotifier(session->WatchDescriptor(), QSocketNotifier::Read, this);
        connect(watchNotifier, &QSocketNotifier::activated, this, &TfrmMain::watchNotifierActivated);
    }
    tmrSettle->setSingleShot(true);
    connect(tmrSettle, &QTimer::timeout, this, &TfrmMain::tmrSettleTimer);
    tmrStartup->setSingleShot(true);
    tmrStartup->setInterval(CMembershipSession::StartDelay);
    connect(tmrStartup, &QTimer::timeout, this, &TfrmMain::tmrStartupTimer);
    // Rewritten with nothing new as well, as the headless program does, so
    // that a file that stops changing means the program is gone.
    if (service->WritesMetrics()) {
        connect(tmrMetrics, &QTimer::timeout, this, [this] { service->RefreshMetrics(); });
        tmrMetrics->start(std::chrono::milliseconds(CMetricsFile::RefreshInterval));
    }
}

void TfrmMain::ConnectWindows()
{
    frmJoinReport->lineClicked = [this](size_t line) {
        memoGroups->GoToLine(line);
        activateWindow();
        memoGroups->setFocus(Qt::OtherFocusReason);
    };
    frmDiagnosis = new TfrmDiagnosis(frmMemberships);
    frmMemberships->diagnose = [this](const std::string &group) { frmDiagnosis->Start(appSettings, group); };
    frmDiagnosis->helperLook = [this](const GroupLine &line, const std::string &interface, int seconds,
                                      CObserveClient::ObservationDone done) {
        return observer->Observe(line, interface, seconds, std::move(done));
    };
    frmMemberships->refresh = [this] { RefreshMemberships(); };
}

TfrmMain::~TfrmMain()
{
    FormDestroy();
    // Closing the sockets drops every membership.
    session->changed = nullptr;
    observer->changed = nullptr;
    if (tableRead.joinable())
        tableRead.join();
    delete watchNotifier;
    service.reset();
}

CUdpClient *TfrmMain::UdpClient() const
{
    return session->Client();
}

void TfrmMain::ApplyWidthLimits()
{
    // The designed minimum was made for an 11-pixel font; it grows with the
    // desktop's font, and the group list shows a 40-character line whole.
    // There is no maximum: a user with long labels widens the window.
    const double scale = std::max(1.0, QFontInfo(font()).pixelSize() / 11.0);
    const QFontMetrics metrics(memoGroups->font());
    const int line = metrics.horizontalAdvance(QString(40, '0')) + metrics.averageCharWidth();
    const int frame = 2 * memoGroups->frameWidth() + 2 * static_cast<int>(memoGroups->document()->documentMargin())
                      + memoGroups->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, memoGroups)
                      + memoGroups->GutterWidth();
    memoGroups->setMinimumWidth(line + frame);
    setMinimumSize(QSize(static_cast<int>(292 * scale), static_cast<int>(287 * scale)).expandedTo(minimumSizeHint()));
}

void TfrmMain::FormCreate()
{
    settingsFile.Load(appSettings, environment.settingsFile, environment.screenSize());
    const Settings::_frmMain &placement = appSettings.frmMain;
    resize(placement.AppWidth, placement.AppHeight);
    move(placement.AppPositionX, placement.AppPositionY);
    ApplyAlwaysOnTop();
    if (placement.Maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
    ApplyLogFile();
    // Shown as the group lines are; an unedited field keeps the stored value.
    shownBind = QString::fromUtf8(PrintableText(appSettings.multicast.bindAddress));
    edBindAddress->setText(shownBind);
    ShowGroups();
    if (!appSettings.frmMain.MembershipColumns.empty())
        frmMemberships->SetColumnLayout(QString::fromUtf8(appSettings.frmMain.MembershipColumns.c_str()));
}

void TfrmMain::ShowGroups()
{
    shownGroups = CShownGroupList(appSettings.multicast.groups);
    memoGroups->setPlainText(QString::fromUtf8(CShownGroupList::Text(appSettings.multicast.groups)));
}

void TfrmMain::ApplyAlwaysOnTop()
{
    const bool onTop = appSettings.frmMain.AlwaysOnTop;
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop)
        return;
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    // Changing a flag hides a shown window; bring it back.
    if (visible)
        show();
}

void TfrmMain::ApplyLogFile()
{
    ApplyLogging(*CSingleton<CLog>::Instance(), appSettings.Logging, environment.logFile);
}

void TfrmMain::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TfrmMain::FormShow()
{
    if (!logWindowConnected) {
        logWindowConnected = true;
        frmLog->maxUiLogLines = appSettings.Logging.MaxUiLogLines;
        frmLog->ShowLogToFile(appSettings.Logging.LogToFile);
        frmLog->logToFileChanged = [](bool on) { appSettings.Logging.LogToFile = on; };
        connect(frmLog, &TfrmLog::textsArrived, tmrLogFlush, &LogFlushTimer::Arm);
        CSingleton<CLog>::Instance()->callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    }
    CSingleton<CLog>::Instance()->Log("Application started");
    if (!settingsFile.LoadProblem().empty() && !unreadReported) {
        unreadReported = true;
        ReportUnreadSettings();
    }
}

void TfrmMain::ShowWarning(const QString &text, const QString &caption)
{
    const QString title = caption.isEmpty() ? windowTitle() : caption;
    if (environment.showWarning)
        environment.showWarning(text, title);
    else
        QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

void TfrmMain::ReportUnreadSettings()
{
    const std::string &reason = settingsFile.LoadProblem();
    const std::string &name = environment.settingsFile;
    // The reason may quote the file's own keys; the name is the user's.
    const QString shownName = QString::fromUtf8(PrintableText(name)), shownReason = QString::fromUtf8(PrintableText(reason));
    // A device, a FIFO, a socket or a folder is neither kept nor replaced:
    // the save at the close refuses it, so promising a backup would mislead.
    std::error_code error;
    const auto kind = std::filesystem::status(name, error).type();
    if (!error && kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::not_found) {
        CSingleton<CLog>::Instance()->Log("Could not read the settings file %s (%s); the settings are not saved there",
                                          name.c_str(), reason.c_str());
        const QString text = QString("The settings file %1 could not be read:\n%2\n\nVelmora runs with default "
                                     "settings and does not write there; choose another file when it asks at the "
                                     "close.")
                                 .arg(shownName, shownReason);
        QTimer::singleShot(0, this, [this, text] { ShowWarning(text, TApplication::Title()); });
        return;
    }
    const std::string backup = settingsFile.BackupName();
    CSingleton<CLog>::Instance()->Log("Could not read the settings file %s (%s); it is kept as %s when the settings are next saved",
                                      name.c_str(), reason.c_str(), backup.c_str());
    const QString text = QString("The settings file %1 could not be read:\n%2\n\nVelmora runs with default settings "
                                 "until the file is repaired. The file is kept as %3 when the settings are next saved.\n\n"
                                 "\"Recover groups\u2026\" puts the groups the file still holds into the list, to "
                                 "check and join.")
                             .arg(shownName, shownReason, QString::fromLocal8Bit(backup.c_str()));
    // After the show, so the window is there behind the box; the start-up
    // join still runs while the box waits.
    QTimer::singleShot(0, this, [this, text] {
        if (AskRecover(text))
            RecoverGroupsFromFile();
    });
}

bool TfrmMain::AskRecover(const QString &text)
{
    if (environment.askRecover)
        return environment.askRecover(text, TApplication::Title());
    if (environment.showWarning) {
        environment.showWarning(text, TApplication::Title());
        return false;
    }
    QMessageBox box(QMessageBox::Warning, TApplication::Title(), text, QMessageBox::Ok, this);
    box.setObjectName("boxUnreadSettings");
    QPushButton *recover = box.addButton("&Recover groups\u2026", QMessageBox::ActionRole);
    box.exec();
    return box.clickedButton() == recover;
}

void TfrmMain::RecoverGroupsFromFile()
{
    std::string text, reason;
    if (ReadFileText(environment.settingsFile, text, reason) != 0) {
        // Gone or unreadable since it was loaded: the editor keeps what it shows.
        CSingleton<CLog>::Instance()->Log("Cannot recover groups from %s: %s", environment.settingsFile.c_str(),
                                          reason.c_str());
        StatusBar->showMessage(QString::fromLocal8Bit(("Cannot recover groups: " + reason).c_str()));
        return;
    }
    const std::vector<std::string> groups = RecoverGroups(text);
    // Shown as the stored lines are, so that the join takes them back as they were.
    shownGroups = CShownGroupList(groups);
    memoGroups->setPlainText(QString::fromUtf8(CShownGroupList::Text(groups)));
    CSingleton<CLog>::Instance()->Log("Recovered %zu groups from the unreadable settings file %s; not joined",
                                      groups.size(), environment.settingsFile.c_str());
    // Until the user joins them, the status bar says what the list is.
    StatusBar->showMessage(QString("Recovered %1 %2 from the damaged file, not joined yet: check the list, then "
                                   "Join groups")
                               .arg(groups.size())
                               .arg(groups.size() == 1 ? "group" : "groups"));
}

void TfrmMain::tmrStartupTimer()
{
    tmrStartup->stop();
    Join(JoinOrigin::Startup);
}

void TfrmMain::btnUpdateClick()
{
    StatusBar->clearMessage();
    JoinGroups();
}

void TfrmMain::JoinGroups()
{
    // What the window shows is what is joined, and what a later rejoin after
    // a network change joins again.
    TakeFields();
    Join(JoinOrigin::User);
}

void TfrmMain::TakeFields()
{
    if (edBindAddress->text() != shownBind) {
        appSettings.multicast.bindAddress = edBindAddress->text().toLocal8Bit().toStdString();
        shownBind = edBindAddress->text();
    }
    // The lines nobody edited are written back as they were read.
    appSettings.multicast.groups = shownGroups.Stored(TextToGroups(memoGroups->toPlainText()));
    shownGroups = CShownGroupList(appSettings.multicast.groups);
}

void TfrmMain::Join(JoinOrigin origin)
{
    service->Join(origin);
}

void TfrmMain::OnOutcome(const ServiceEvent &event)
{
    // The refused entries of the user's and the start-up's joins are a
    // normal outcome: the window shows them itself. A stopped join is
    // followed by the close; no box holds that up.
    if (event.origin != JoinOrigin::Network && event.report && !event.report->refused.empty()
        && !event.report->stopped)
        ShowJoinReport(*event.report);
}

void TfrmMain::ShowJoinReport(const JoinReport &report)
{
    // The plan holds the list's lines but the skipped ones.
    frmJoinReport->SetReport(report.refused, session->Plan().lines.size());
    frmJoinReport->FitInto(environment.availableGeometry ? environment.availableGeometry() : QRect(0, 0, 1024, 768));
    // Not waited for: the memberships hold whatever the user does with the box.
    frmJoinReport->open();
    frmJoinReport->raise();
}

void TfrmMain::watchNotifierActivated()
{
    session->OnWatchReadable(CMembershipSession::Clock::now());
    ArmSettleTimer();
}

void TfrmMain::tmrSettleTimer()
{
    service->OnDeadline(CMembershipSession::Clock::now());
    ArmSettleTimer();
}

void TfrmMain::ArmSettleTimer()
{
    const auto deadline = session->NextDeadline();
    if (!deadline) {
        tmrSettle->stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - CMembershipSession::Clock::now());
    tmrSettle->start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
}

void TfrmMain::actShowMembershipsExecute()
{
    if (!frmMemberships->isVisible()) {
        // What the last look at the kernel's tables found, at once; the
        // read the window starts brings it up to date.
        ShowMemberships();
        frmMemberships->show();
    }
    frmMemberships->setWindowState(frmMemberships->windowState() & ~Qt::WindowMinimized);
    frmMemberships->raise();
    frmMemberships->activateWindow();
}

void TfrmMain::RefreshMemberships()
{
    // At tens of thousands of groups the kernel's tables take a while to
    // read: a worker thread reads them, and only the comparison runs here.
    if (tableReadRunning)
        return;
    if (tableRead.joinable())
        tableRead.join();
    tableReadRunning = true;
    tableRead = std::thread([this, read = session->TableReader(), joins = session->JoinCount()] {
        auto tables = std::make_shared<const KernelTables>(read());
        // Dropped with the window if it is gone by then.
        QMetaObject::invokeMethod(this, [this, tables, joins] {
            tableReadRunning = false;
            session->ApplyTables(*tables, joins);
        }, Qt::QueuedConnection);
    });
}

void TfrmMain::ShowMemberships()
{
    frmMemberships->SetRows(session->Rows());
    observer->ShowIn(*frmMemberships);
}

void TfrmMain::ShowTraffic()
{
    lblMemberships->setText(QString::fromUtf8((service->StatusText() + observer->StatusSuffix()).c_str()));
    observer->ShowIn(*frmMemberships);
    ShowHealth();
}

void TfrmMain::ShowHealth()
{
    const TfrmMemberships::HealthSummary summary = session->LastReport()
        ? frmMemberships->SummaryOf(session->Plan(), session->Names(), session->JoinCount())
        : TfrmMemberships::HealthSummary{};
    const std::string attention = AttentionText(summary.counts);
    btnAttention->setText(QString::fromUtf8(attention.c_str()));
    btnAttention->setAccessibleName(QString::fromUtf8(("Needs attention: " + attention).c_str()));
    btnAttention->setVisible(!attention.empty());
    // What needs attention is shown whole; the count beside it gives way in a narrow window.
    btnAttention->setMinimumWidth(btnAttention->sizeHint().width());
    lblMemberships->setToolTip(lblMemberships->text());
    // Followed while notices are off too, so that turning them on does not
    // report what has long been so.
    const auto text = notice.Update(summary.silent, summary.missing, CHealthNotice::Clock::now());
    if (!text || !appSettings.frmMain.Notifications)
        return;
    const QString title = "Groups need attention";
    if (environment.notify)
        environment.notify(title, QString::fromUtf8(text->c_str()));
    else
        SendDesktopNotification(title, QString::fromUtf8(text->c_str()));
}

void TfrmMain::btnAttentionClick()
{
    actShowMembershipsExecute();
    frmMemberships->ShowAttentionOnly(true);
}

void TfrmMain::CloseQuietly()
{
    closingQuietly = true;
    // Such a close cannot be refused: the memberships go first, so that the
    // save and the windows' teardown do not hold them up. The observing
    // helper is told to end before: its packet sockets close meanwhile.
    service->LeaveAll();
    close();
}

void TfrmMain::actShowSettingsExecute()
{
    frmSettings->settings = &appSettings;
    frmSettings->exec();
    ApplyAlwaysOnTop();
    ApplyLogFile();
    frmLog->ShowLogToFile(appSettings.Logging.LogToFile);
    frmLog->maxUiLogLines = appSettings.Logging.MaxUiLogLines;
}

void TfrmMain::actShowLogExecute()
{
    if (!frmLog->isVisible())
        frmLog->show();
    frmLog->setWindowState(frmLog->windowState() & ~Qt::WindowMinimized);
    frmLog->raise();
    frmLog->activateWindow();
}

void TfrmMain::actShowAboutExecute()
{
    frmAbout->exec();
}

void TfrmMain::closeEvent(QCloseEvent *event)
{
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    event->accept();
    service->LeaveAll();
    service->WriteLastMetrics();
    // Closing the main window ends the program, whatever else is open.
    QCoreApplication::quit();
}

bool TfrmMain::FormCloseQuery()
{
    Settings::_frmMain &placement = appSettings.frmMain;
    placement.Maximized = isMaximized();
    // A maximised window keeps the placement it returns to when restored.
    if (!placement.Maximized) {
        placement.AppWidth = width();
        placement.AppHeight = height();
        placement.AppPositionY = y();
        placement.AppPositionX = x();
    }
    TakeFields();
    if (frmMemberships->ColumnsLaidOut())
        appSettings.frmMain.MembershipColumns = frmMemberships->ColumnLayout().toStdString();
    std::string fileName = environment.settingsFile;
    for (;;) {
        if (settingsFile.Save(appSettings, fileName) == 0) {
            if (!settingsFile.KeptAs().empty())
                CSingleton<CLog>::Instance()->Log("Kept the unreadable settings file as %s", settingsFile.KeptAs().c_str());
            return true;
        }
        ReportSaveFailure(fileName);
        // A close from outside must end at once; nobody may be there to answer.
        if (closingQuietly)
            return true;
        const SaveFailureAnswer answer = AskSaveFailure(fileName);
        // A close from outside while the box was open ends the program.
        if (closingQuietly)
            return true;
        switch (answer) {
        case SaveFailureAnswer::Retry:
            break;
        case SaveFailureAnswer::SaveAs:
            if (const QString other = AskSaveAs(QString::fromLocal8Bit(fileName.c_str())); !other.isEmpty())
                fileName = other.toLocal8Bit().toStdString();
            break;
        case SaveFailureAnswer::CloseWithoutSaving:
            return true;
        case SaveFailureAnswer::Cancel:
            return false;
        }
    }
}

void TfrmMain::ReportSaveFailure(const std::string &fileName)
{
    const std::string &reason = settingsFile.SaveError();
    std::fprintf(stderr, "velmora: could not save the settings to %s: %s\n", fileName.c_str(), reason.c_str());
    CSingleton<CLog>::Instance()->Log("Could not save the settings to %s: %s", fileName.c_str(), reason.c_str());
}

TfrmMain::SaveFailureAnswer TfrmMain::AskSaveFailure(const std::string &fileName)
{
    const QString text = QString("The settings could not be saved to %1:\n%2")
                             .arg(QString::fromLocal8Bit(fileName.c_str()),
                                  QString::fromLocal8Bit(settingsFile.SaveError().c_str()));
    if (environment.askSaveFailure)
        return environment.askSaveFailure(text, TApplication::Title());
    QMessageBox box(QMessageBox::Warning, TApplication::Title(), text, QMessageBox::NoButton, this);
    box.setObjectName("boxSaveFailure");
    QPushButton *saveAs = box.addButton("&Save As\u2026", QMessageBox::AcceptRole);
    QPushButton *retry = box.addButton("&Retry", QMessageBox::AcceptRole);
    QPushButton *discard = box.addButton("Close &Without Saving", QMessageBox::DestructiveRole);
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(retry);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == saveAs)
        return SaveFailureAnswer::SaveAs;
    if (box.clickedButton() == retry)
        return SaveFailureAnswer::Retry;
    if (box.clickedButton() == discard)
        return SaveFailureAnswer::CloseWithoutSaving;
    // Cancel, Escape, or a box closed from outside.
    return SaveFailureAnswer::Cancel;
}

QString TfrmMain::AskSaveAs(const QString &current)
{
    if (environment.askSaveAs)
        return environment.askSaveAs(current);
    return QFileDialog::getSaveFileName(this, "Save Settings As", current, "Settings files (*.json);;Any files (*)");
}

void TfrmMain::FormDestroy()
{
    CSingleton<CLog>::Destroy();
}
