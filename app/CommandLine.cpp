#include "CommandLine.h"

#include <cstdio>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include "HeadlessOptions.h"

namespace {

// Options QGuiApplication and QApplication read and remove themselves.
QList<QCommandLineOption> QtOptions()
{
    const char *const withValue[] = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
        "qwindowtitle", "session", "display", "geometry", "style", "stylesheet", "qmljsdebugger",
        "dialogs", "fontengine", "name", "title", "visual",
    };
    const char *const flags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    QList<QCommandLineOption> options;
    for (const char *name : withValue) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), "value");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    for (const char *name : flags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    return options;
}

std::string Text(const QString &text)
{
    return text.toLocal8Bit().toStdString();
}

} // namespace

CommandLine CommandLine::Parse(int argc, char **argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    return Parse(arguments);
}

CommandLine CommandLine::Parse(const std::vector<std::string> &arguments)
{
    QStringList list;
    for (const std::string &argument : arguments)
        list << QString::fromLocal8Bit(argument.c_str());
    if (list.isEmpty())
        list << "velmora";

    QCommandLineParser parser;
    // Qt's options are single-dash words: -platform, not -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        "Makes this host a member of a list of multicast groups while it runs.");
    const QCommandLineOption help({"h", "help"}, "Displays this help and exits.");
    const QCommandLineOption version({"v", "version"}, "Displays the version and exits.");
    const QCommandLineOption settings(
        "settings", "Uses FILE as the settings file; the log file is FILE with the extension .log.",
        "FILE");
    // The same words as the program without a window uses for them.
    const QCommandLineOption headless(
        "headless", QString::fromUtf8(HeadlessDescription) + ' ' + QString::fromUtf8(HeadlessStopNote));
    const QCommandLineOption check("check", QString::fromUtf8(CheckDescription).replace('\n', ' '));
    const QCommandLineOption diagnose("diagnose", QString::fromUtf8(DiagnoseDescription).replace('\n', ' '));
    parser.addOptions({help, version, settings, headless, check, diagnose});
    parser.addOptions(QtOptions());

    CommandLine result;
    // Usage line with the name the program was started by, as --help does;
    // built only when it is shown.
    const auto usage = [&] { return parser.helpText().replace("<executable_name>", list.first().section('/', -1)); };
    if (!parser.parse(list)) {
        result.action = Action::Exit;
        result.exitCode = 2;
        result.err = Text("velmora: " + parser.errorText() + "\n\n" + usage());
        return result;
    }
    // Only --diagnose takes an argument of its own.
    QStringList positional = parser.positionalArguments();
    if (parser.isSet(diagnose) && !positional.isEmpty()) {
        result.diagnoseGroup = Text(positional.first());
        positional.removeFirst();
    }
    if (!positional.isEmpty()) {
        result.action = Action::Exit;
        result.exitCode = 2;
        result.err = Text("velmora: Unexpected argument '" + positional.first() + "'.\n\n"
                          + usage());
        return result;
    }
    if (parser.isSet(help)) {
        result.action = Action::Exit;
        result.out = Text(usage());
        return result;
    }
    if (parser.isSet(version)) {
        result.action = Action::Exit;
        result.out = std::string(VersionLine) + "\n";
        return result;
    }
    if (parser.isSet(settings)) {
        result.settingsFile = Text(parser.value(settings));
        if (result.settingsFile.empty()) {
            result.action = Action::Exit;
            result.exitCode = 2;
            result.err = "velmora: --settings needs a file name.\n\n" + Text(usage());
            return result;
        }
    }
    // A check shows no window either, so it is a headless run that ends early.
    result.check = parser.isSet(check);
    result.diagnose = parser.isSet(diagnose);
    if (parser.isSet(headless) || result.check || result.diagnose)
        result.action = Action::Headless;
    return result;
}

void CommandLine::Print() const
{
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    std::fflush(stdout);
}
