// The log window under a flood, against a bare QPlainTextEdit that keeps
// its own block limit and is fed the same lines in one edit block. The texts
// have the logger's line form; one case sends texts without line breaks,
// which the window must still keep within its limit.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextCursor>

#include "BenchUtil.h"
#include "LogUnit.h"

namespace {

bool lineBreaks = true;

std::string Line(long i)
{
    return "2026-12-23 09:26:17 group 239.1." + std::to_string(i % 256) + "." + std::to_string(i % 7) + " message "
           + std::to_string(i) + (lineBreaks ? "\n" : "");
}

class Ours {
public:
    explicit Ours(uint32_t limit) : window(std::make_unique<TfrmLog>())
    {
        window->maxUiLogLines = limit;
        window->resize(635, 294);
        window->show();
    }
    double Tick(long first, long count)
    {
        for (long i = first; i < first + count; ++i)
            window->OnLog(Line(i).c_str());
        const auto start = std::chrono::steady_clock::now();
        window->tmrUpdateTimer();
        QApplication::processEvents();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::unique_ptr<TfrmLog> window;
};

class Baseline {
public:
    explicit Baseline(int limit) : view(std::make_unique<QPlainTextEdit>())
    {
        view->setReadOnly(true);
        view->setUndoRedoEnabled(false);
        view->setMaximumBlockCount(limit);
        view->resize(635, 264);
        view->show();
    }
    double Tick(long first, long count)
    {
        std::vector<QString> lines;
        for (long i = first; i < first + count; ++i) {
            std::string text = Line(i);
            if (lineBreaks)
                text.pop_back(); // appendPlainText adds the break
            lines.push_back(QString::fromStdString(text));
        }
        const auto start = std::chrono::steady_clock::now();
        QTextCursor cursor(view->document());
        cursor.beginEditBlock();
        for (const QString &line : lines)
            view->appendPlainText(line);
        cursor.endEditBlock();
        QApplication::processEvents();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::unique_ptr<QPlainTextEdit> view;
};

struct Figures {
    double median = 0;
    double worst = 0;
};

template <class View>
Figures Run(uint32_t limit, long tickLines, int ticks)
{
    View view(limit);
    view.Tick(0, limit); // a full view to start from
    std::vector<double> times;
    for (int t = 0; t < ticks; ++t)
        times.push_back(view.Tick(limit + t * tickLines, tickLines));
    return {Median(times), *std::max_element(times.begin(), times.end())};
}

void Case(const char *name, uint32_t limit, long tickLines, int ticks)
{
    const double before = ResidentMiB();
    const Figures ours = Run<Ours>(limit, tickLines, ticks);
    const Figures base = Run<Baseline>(limit, tickLines, ticks);
    std::printf("%-34s ours %7.2f ms (worst %7.2f), baseline %7.2f ms, ratio %.2f (target <= 1.5), RSS %.1f -> %.1f MiB\n",
                name, ours.median, ours.worst, base.median, ours.median / base.median, before, ResidentMiB());
}

// A million texts through a 5000-line view: memory must stay flat.
void Flood(const char *name)
{
    TfrmLog window;
    window.maxUiLogLines = 5000;
    window.resize(635, 294);
    window.show();
    long sent = 0;
    for (; sent < 5000; ++sent)
        window.OnLog(Line(sent).c_str());
    window.tmrUpdateTimer();
    QApplication::processEvents();
    const double afterFirst = ResidentMiB();
    std::vector<double> ticks;
    double atHalf = 0;
    while (sent < 1000000) {
        if (sent == 500000)
            atHalf = ResidentMiB();
        for (int i = 0; i < 5000; ++i, ++sent)
            window.OnLog(Line(sent).c_str());
        const auto start = std::chrono::steady_clock::now();
        window.tmrUpdateTimer();
        QApplication::processEvents();
        ticks.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double afterAll = ResidentMiB();
    // Growth in the second half shows whether memory has levelled off.
    std::printf("%s: median tick %.2f ms, view %d lines, RSS after first 5000 %.1f MiB, at half %.1f MiB, "
                "after all %.1f MiB, growth %.1f %%, in the second half %.1f %% (target <= 10 %%)\n",
                name, Median(ticks), window.ViewLineCount(), afterFirst, atHalf, afterAll,
                100.0 * (afterAll - afterFirst) / afterFirst, 100.0 * (afterAll - atHalf) / atHalf);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);

    std::printf("Log window, median tick time of 500 ms ticks (worst tick of ours should stay under 100 ms, "
                "one tick of 10,000 lines included)\n");
    Case("limit 5000, ticks of 500 lines", 5000, 500, 15);
    Case("limit 10000, ticks of 500 lines", 10000, 500, 15);
    Case("limit 10000, one tick of 10000", 10000, 10000, 1);
    // A batch that does not fill the view: the old lines are cut, not dropped whole.
    Case("limit 20000, one tick of 10000", 20000, 10000, 1);

    Flood("1,000,000 texts through 5000 lines");

    // Texts that never end their line: the view wraps them into lines of
    // its longest line length, so the limit holds. The baseline still gets
    // one line per text, the same characters.
    lineBreaks = false;
    Case("no line breaks, limit 5000, ticks of 500", 5000, 500, 15);
    Flood("1,000,000 texts without line breaks");
    return 0;
}
