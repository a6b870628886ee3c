// The program without a window: holds the memberships of a settings file
// for a server or a service. Links no Qt at all.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "AppPaths.h"
#include "ApplyLogging.h"
#include "Diagnosis.h"
#include "ExitStatus.h"
#include "FileLimit.h"
#include "FileLocations.h"
#include "GroupCheck.h"
#include "HeadlessRun.h"
#include "Log.h"
#include "MembershipSession.h"
#include "MetricsFileName.h"
#include "NetRawHandOver.h"
#include "ObserveClient.h"
#include "PrintableText.h"
#include "ProgramFiles.h"
#include "ProgramOptions.h"
#include "QuerierRecord.h"
#include "QuerierSockets.h"
#include "ReloadRequest.h"
#include "ServiceNotify.h"
#include "ServiceUserAccess.h"
#include "Settings.h"
#include "StderrSink.h"
#include "StopSignals.h"
#include "StrictSettingsLoad.h"

namespace {

// A program started with a standard descriptor closed would hand that
// number to its first socket, and log lines would go into it.
void OpenMissingStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int Serve(const std::string &settingsFile, const ProgramOptions &given)
{
    CStderrSink sink(STDERR_FILENO, CStderrSink::IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
    CLog &log = *CSingleton<CLog>::Instance();
    log.callbackLog.Bind<&CStderrSink::OnLog>(&sink);
    // The sink writes every line to standard error already, the log file's
    // own reports included.
    log.problemsToStderr = false;

    Settings settings;
    if (const std::string error = LoadSettingsStrictly(settingsFile, settings); !error.empty()) {
        log.LogAt(LogSeverity::Error, "%s", error.c_str());
        return ExitBadSettings;
    }
    const std::string logFile = LogFileBeside(settingsFile);
    if (!ApplyLogging(log, settings.Logging, logFile))
        log.LogAt(LogSeverity::Warning, "Cannot open the log file %s; logging to standard error only", logFile.c_str());

    try {
        CHeadlessRun::Options options;
        options.settingsFile = settingsFile;
        options.metricsFile = MetricsFileName(given.metricsFile, given.instance);
        options.metricsOptions.perGroup = given.metricsPerGroup;
        options.metricsOptions.seriesLimit = given.metricsSeriesLimit;
        options.metricsOptions.instance = given.instance;
        options.querierRecord = querier_record::WritePath(settingsFile, std::getenv, ::geteuid() == 0);
        // Does nothing unless a service manager gave us $NOTIFY_SOCKET.
        options.notify = [](const std::string &message) { NotifyServiceManager(message); };
        if (const std::string helper = CObserveClient::HelperPath(ExecutablePath()); !helper.empty())
            options.observeCommand = {helper};
        // Held only to be passed on to the helper, never used here.
        if (!LowerNetRaw(!options.observeCommand.empty()))
            log.LogAt(LogSeverity::Warning, "Cannot lower the capability CAP_NET_RAW: %s", std::strerror(errno));
        CHeadlessRun run(std::move(settings), CMembershipSession::Environment::System(), sink, std::move(options));
        log.Log("Application started");
        return run.Run();
    } catch (const std::exception &error) {
        log.LogAt(LogSeverity::Error, "Stopped: %s", error.what());
        return 1;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything else, so that a stop signal is never lost or fatal.
    BlockStopSignals();
    // A reader of standard error that goes away must not end the memberships.
    std::signal(SIGPIPE, SIG_IGN);
    OpenMissingStandardDescriptors();

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const ProgramOptions options = ParseProgramOptions(arguments);
    const std::string name = argc > 0 ? argv[0] : "velmora-headless";
    if (!options.error.empty()) {
        std::fprintf(stderr, "%s: %s\n%s", name.c_str(), PrintableText(options.error).c_str(), HeadlessUsage(name).c_str());
        return ExitUsage;
    }
    if (options.help) {
        std::fputs(HeadlessUsage(name).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts(VersionLine);
        return 0;
    }

    const std::string settingsFile =
        ProgramFiles(options.settingsFile, WindowProgramBeside(ExecutablePath())).settingsFile;
    if (!options.reloadPid.empty())
        return RequestReload(settingsFile, static_cast<pid_t>(std::stol(options.reloadPid)), stderr);
    if (options.check) {
        // Root reads any file; the service will read it as its own user.
        if (::geteuid() == 0 && ::access(settingsFile.c_str(), R_OK) == 0
            && UserCanRead(settingsFile, ServiceUser) == false)
            std::fprintf(stderr,
                         "Warning: the service's user %s cannot read %s; velmora.service would refuse it at its "
                         "next start or reload\n",
                         ServiceUser, settingsFile.c_str());
        return CheckSettingsFile(settingsFile, stdout, options.json);
    }
    if (options.diagnose) {
        Settings settings;
        if (const std::string error = LoadSettingsStrictly(settingsFile, settings); !error.empty()) {
            std::fprintf(stderr, "%s\n", PrintableText(error).c_str());
            return ExitBadSettings;
        }
        DiagnosisEnvironment environment = DiagnosisEnvironment::System();
        // What a service running on the same settings has seen of the queriers.
        environment.querierRecord = [&settingsFile] { return querier_record::Read(settingsFile, std::getenv); };
        environment.nowNs = WallClockNs;
        return RunDiagnosis(settings, options.diagnoseGroup, environment, std::cout,
                            options.json ? DiagnosisFormat::Json : DiagnosisFormat::Text);
    }
    // Large group lists need a socket per few groups.
    RaiseOpenFileLimit();
    return Serve(settingsFile, options);
}
