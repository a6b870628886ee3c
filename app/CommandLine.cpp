/*
 * Turns the arguments into one result that says whether to run, go headless, or print and exit.
 * Parse builds a parser from the shared option table and Qt's own options, rewrites optional
 * values into a form the parser takes, and copies what was given into result.options. Errors leave
 * through one helper, with exit code 2 and the usage text for standard error. Nothing is printed
 * until Print is called.
 */
#include "CommandLine.h"

#include <cstdio>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include "ProgramOptions.h"

namespace {

// Options QGuiApplication and QApplication read and remove themselves.
QList<QCommandLineOption> QtOptions()
{
    // These must be declared as taking a value: otherwise the word after one, such as xcb in
    // -platform xcb, would count as a positional argument.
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
    // The parser skips the first entry as the program's name, and the usage text reads
    // list.first(), so the list must not be empty.
    if (list.isEmpty())
        list << "velmora";

    QCommandLineParser parser;
    // Qt's options are single-dash words: -platform, not -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        "Makes this host a member of a list of multicast groups while it runs.");
    // The table both programs read, in its order.
    std::vector<std::pair<const ProgramOption *, QCommandLineOption>> table;
    for (const ProgramOption &row : ProgramOptionTable()) {
        if (!(row.programs & ProgramOption::Window))
            continue;
        QStringList names;
        if (row.shortName != 0)
            names << QString(QChar::fromLatin1(row.shortName));
        names << QString::fromLatin1(row.name);
        QString help = QString::fromUtf8(row.help);
        if (row.flag == &ProgramOptions::headless)
            help += ' ' + QString::fromUtf8(HeadlessSignalNote);
        // An optional value is the positional argument after it.
        table.emplace_back(&row, row.valueName && !row.valueOptional
                                     ? QCommandLineOption(names, help, QString::fromLatin1(row.valueName))
                                     : QCommandLineOption(names, help));
        parser.addOption(table.back().second);
    }
    // Added after the program's own options, which would win a clash, since the parser refuses a
    // name it already has.
    parser.addOptions(QtOptions());
    // Qt's parser takes no value after a switch: --name=VALUE of an optional
    // value becomes --name VALUE.
    for (const auto &[row, option] : table) {
        // For --name=VALUE the prefix --name= has 7 characters: mid(7) gives VALUE, which becomes
        // the next entry, and truncate(6) leaves --name. The search starts at 1, past the
        // program's name.
        const QString prefix = QString("--%1=").arg(row->name);
        for (qsizetype i = 1; row->valueOptional && i < list.size(); ++i) {
            if (list[i].startsWith(prefix)) {
                list.insert(i + 1, list[i].mid(prefix.size()));
                list[i].truncate(prefix.size() - 1);
            }
        }
    }

    CommandLine result;
    // Usage line with the name the program was started by, as --help does;
    // built only when it is shown.
    const auto usage = [&] {
        return parser.helpText().replace("<executable_name>", list.first().section('/', -1)) + '\n'
            + QString::fromUtf8(ExitStatusNote) + '\n';
    };
    // Returns a copy of the result, which still holds the options set before the error.
    const auto fail = [&](const QString &error) {
        result.action = Action::Exit;
        result.exitCode = 2;
        result.err = Text("velmora: " + error + "\n\n" + usage());
        return result;
    };
    // parse() only reports an error, where process() would print it and end the program itself.
    if (!parser.parse(list))
        return fail(parser.errorText());
    QStringList positional = parser.positionalArguments();
    ProgramOptions &options = result.options;
    for (const auto &[row, option] : table) {
        if (!parser.isSet(option))
            continue;
        if (row->valueOptional) {
            options.*(row->flag) = true;
            // The parser does not tell which option a positional argument followed, so the first
            // one left is taken. With none left the text stays as it was and only the flag is set.
            if (!positional.isEmpty())
                options.*(row->text) = Text(positional.takeFirst());
            continue;
        }
        if (row->flag != nullptr) {
            options.*(row->flag) = true;
            continue;
        }
        const QStringList values = parser.values(option);
        if (values.size() > 1)
            return fail(QString("--%1 given more than once.").arg(row->name));
        options.*(row->text) = Text(values.first());
        // The parser accepts --name= with an empty value, so that is refused here.
        if (options.*(row->text) == "")
            return fail(QString(std::string(row->valueName) == "FILE" ? "--%1 needs a file name." : "--%1 needs a value.")
                            .arg(row->name));
    }
    if (!positional.isEmpty())
        return fail("Unexpected argument '" + positional.first() + "'.");
    // Help wins over version, and both win over a bad combination of options; an unknown option or
    // a leftover argument has already failed by now.
    if (options.help) {
        result.action = Action::Exit;
        result.out = Text(usage());
        return result;
    }
    if (options.version) {
        result.action = Action::Exit;
        result.out = std::string(VersionLine) + "\n";
        return result;
    }
    // Leaves its complaint in options.error, without the full stop; an empty text means the
    // options go together.
    CheckOptionCombination(options);
    if (!options.error.empty())
        return fail(QString::fromStdString(options.error) + '.');
    // A check shows no window either, so it is a headless run that ends early.
    if (options.headless || options.check || options.diagnose)
        result.action = Action::Headless;
    return result;
}

void CommandLine::Print() const
{
    // Neither text gets a newline added, so each must bring its own.
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    std::fflush(stdout);
}
