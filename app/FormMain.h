#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QMainWindow>
#include <QRect>
#include <QString>

#include "HealthNotice.h"
#include "MembershipService.h"
#include "MembershipSession.h"
#include "MetricsFile.h"
#include "Settings.h"
#include "SettingsFile.h"
#include "ShownGroupList.h"

class CUdpClient;
class QSocketNotifier;
class TfrmDiagnosis;
class TGroupEditor;
class TfrmJoinReport;
class TWindowObserver;
class TfrmMemberships;
class LogFlushTimer;
class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;

// The main window: shows the record's bind address and groups, joins the
// groups half a second after start and on every "Join groups", and keeps
// the settings from its creation to its close.
class TfrmMain : public QMainWindow {
    Q_OBJECT

public:
    // The answers to a failed save at a close.
    enum class SaveFailureAnswer { SaveAs, Retry, CloseWithoutSaving, Cancel };

    // What the window needs from its surroundings; tests pass their own.
    struct Environment {
        std::function<ScreenSize()> screenSize;
        // Where the settings file and the log file of this run live.
        std::string settingsFile;
        std::string logFile;
        // The work area of the screen the window is on, for the boxes it sizes.
        std::function<QRect()> availableGeometry;
        // Empty: a warning box owned by the window.
        std::function<void(const QString &text, const QString &caption)> showWarning;
        // Tells that the settings file could not be read; true when the user
        // asks for the groups it still holds. Empty: a box owned by the window.
        std::function<bool(const QString &text, const QString &caption)> askRecover;
        // What the user answers when the settings cannot be saved at a close;
        // empty: a box owned by the window.
        std::function<SaveFailureAnswer(const QString &text, const QString &caption)> askSaveFailure;
        // Another file for the settings (empty: cancelled); empty: a file dialog.
        std::function<QString(const QString &current)> askSaveAs;
        // The membership session's own environment. What is left empty is
        // the real one; log, warn and stopRequested, when empty, are the
        // window's: the log, a warning box and the stop signals.
        CMembershipSession::Environment membership;
        // Puts a message on the desktop; empty: the desktop's notification service.
        std::function<void(const QString &title, const QString &text)> notify;
        // The observing helper and its arguments; empty: no traffic columns.
        std::vector<std::string> observeCommand;
        // Written after every join and settled check, and every while
        // between them; empty: none.
        std::string metricsFile;
        MetricsOptions metricsOptions;

        static Environment System(std::string settingsFile, std::string logFile);
    };

    explicit TfrmMain(Environment environment, QWidget *parent = nullptr);
    ~TfrmMain() override;

    void JoinGroups();
    // A close asked for from outside (a signal, the session's end): the
    // settings are saved as on any close, but no box waits for the user.
    void CloseQuietly();
    CUdpClient *UdpClient() const;
    CMembershipSession &Session() const { return *session; }
    TWindowObserver &Observer() const { return *observer; }

    void actShowAboutExecute();
    void actShowSettingsExecute();
    void actShowLogExecute();
    void actShowMembershipsExecute();
    void btnUpdateClick();
    void tmrStartupTimer();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The constructor's steps: the children's names, the menus, the fields'
    // layout, the actions' handlers, the service and the windows around it.
    void NameChildren();
    void BuildMenus();
    void BuildLayout();
    void ConnectActions();
    CMembershipSession::Environment MembershipEnvironment();
    void StartService();
    void ConnectWindows();
    void OnOutcome(const ServiceEvent &event);
    void FormCreate();
    void FormShow();
    bool FormCloseQuery();
    void FormDestroy();
    void ApplyAlwaysOnTop();
    void ApplyLogFile();
    // `caption` empty: the main window's caption.
    void ShowWarning(const QString &text, const QString &caption = {});
    void ReportUnreadSettings();
    bool AskRecover(const QString &text);
    // The groups the damaged settings file still holds, into the editor, not joined.
    void RecoverGroupsFromFile();
    void ReportSaveFailure(const std::string &fileName);
    SaveFailureAnswer AskSaveFailure(const std::string &fileName);
    QString AskSaveAs(const QString &current);
    // The two fields into the record.
    void TakeFields();
    // The record's groups into their field.
    void ShowGroups();
    void ShowJoinReport(const JoinReport &report);
    void ApplyWidthLimits();
    void Join(JoinOrigin origin);
    void watchNotifierActivated();
    void tmrSettleTimer();
    void ArmSettleTimer();
    void ShowMemberships();
    void ShowTraffic();
    void RefreshMemberships();
    void btnAttentionClick();
    // The states that need attention in the status bar, and the notice of groups that newly do.
    void ShowHealth();

    Environment environment;

    QMenu *const miFile;
    QMenu *const miView;
    QMenu *const miSettings;
    QMenu *const miHelp;
    QAction *const FileExit;
    QAction *const actShowLog;
    QAction *const actShowMemberships;
    QAction *const actShowSettings;
    QAction *const actShowAbout;
    QStatusBar *const StatusBar;
    QWidget *const pnlTop;
    QLabel *const lblGroups;
    TGroupEditor *const memoGroups;
    QWidget *const pnlBottom;
    QLabel *const lblBindAddress;
    QLineEdit *const edBindAddress;
    QPushButton *const btnUpdate;
    QTimer *const tmrStartup;
    QLabel *const lblMemberships;
    // What needs attention ("3 silent · 1 missing"); a click shows those rows.
    QPushButton *const btnAttention;
    QTimer *const tmrSettle;
    TfrmMemberships *const frmMemberships;
    TfrmJoinReport *const frmJoinReport;
    LogFlushTimer *const tmrLogFlush;
    // Rewrites the metrics file between checks.
    QTimer *const tmrMetrics;
    QSocketNotifier *watchNotifier = nullptr;
    TWindowObserver *observer = nullptr;
    TfrmDiagnosis *frmDiagnosis = nullptr;

    // The log window is connected at the first show only; the program has
    // one main window, so this is once per process.
    bool logWindowConnected = false;
    bool closingQuietly = false;
    bool unreadReported = false;

    CSettingsFile settingsFile;
    CHealthNotice notice;
    // The list the groups field shows, for the stored lines behind it.
    CShownGroupList shownGroups;
    // The bind address as its field showed it.
    QString shownBind;

    std::unique_ptr<CMembershipService> service;
    // The service's session.
    CMembershipSession *session = nullptr;
    // Reads the kernel's tables for a refresh of the memberships window.
    std::thread tableRead;
    bool tableReadRunning = false;
};

extern TfrmMain *frmMain;

// The group list as the text of the groups field, one entry per line.
QString GroupsToText(const std::vector<std::string> &groups);
// The lines of the groups field; a final line break adds no empty entry.
std::vector<std::string> TextToGroups(const QString &text);
