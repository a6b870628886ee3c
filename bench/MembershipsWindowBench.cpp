// The memberships window with 20,000 rows, and with the 65,536 of one /16
// range: filling it, a refresh, a sort and a repaint, against a
// QTableWidget holding the same cells. Then the real program's windows
// holding a /16 in a test network: the longest stall of the event loop
// while the memberships window is shown and refreshes itself, against the
// same loop with only the main window shown. And the 65,536 rows with the
// traffic columns: the longest event-loop stall of a traffic report, a sort
// by packets and a repaint, and a click on each column's header (twice:
// ascending, then descending), against the same window without the helper.
// And the GUI thread's time in handing the real helper a /16 after a join.
// And typing into the filter at 65,536 rows with traffic: the longest and
// the median keystroke until the loop is idle, against a
// QSortFilterProxyModel filtering the same cells on every column. And the
// status bar's health counts at a /16 made from the session's states
// against the same counts over the rows.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>

#include "JoinGroups.h"
#include "BenchUtil.h"
#include <filesystem>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "AppWindows.h"
#include "Application.h"
#include "FormMain.h"
#include "QuietWindowEnvironment.h"
#include "FormMemberships.h"
#include "ObserveSession.h"
#include "TrafficColumns.h"
#include "TestNetwork.h"
#include "WindowObserver.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<MembershipRow> Rows(size_t count, bool missing)
{
    std::vector<MembershipRow> rows;
    for (size_t i = 0; i < count; ++i) {
        rows.push_back({i + 1, "239.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "eth0",
                        missing && i % 10 == 0 ? "missing since 2026-12-23 10:00:00" : "joined", "V3", "IPv4",
                        i % 2 ? "192.0.2.9" : "", "feed " + std::to_string(i % 7), {},
                        missing && i % 10 == 0 ? RowHealth::Missing : RowHealth::Joined, {}, {}});
        // The addresses as the presenter hands them on beside their texts.
        MembershipRow &row = rows.back();
        row.groupAddress = *GroupAddress::FromString(row.group);
        if (!row.source.empty())
            row.sourceAddress = *GroupAddress::FromString(row.source);
    }
    return rows;
}

struct Figures {
    double fill, refresh, sort, paint;
};

void Paint(QAbstractItemView *view)
{
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    view->viewport()->repaint();
}

Figures Ours(size_t count)
{
    TfrmMemberships window;
    window.show();
    auto *grid = window.findChild<QTableView *>("gridMemberships");
    Figures f{};
    auto start = Clock::now();
    window.SetRows(Rows(count, false));
    QApplication::processEvents();
    f.fill = Ms(start);
    start = Clock::now();
    window.SetRows(Rows(count, true));
    QApplication::processEvents();
    f.refresh = Ms(start);
    start = Clock::now();
    grid->sortByColumn(3, Qt::DescendingOrder);
    QApplication::processEvents();
    f.sort = Ms(start);
    start = Clock::now();
    Paint(grid);
    f.paint = Ms(start);
    return f;
}

// A row's eight cells as the baselines hold them.
std::array<QString, 8> Cells(const MembershipRow &row)
{
    return {QString::number(row.line), QString::fromStdString(row.group), QString::fromStdString(row.interface),
            QString::fromStdString(row.state), QString::fromStdString(row.version), QString::fromStdString(row.family),
            QString::fromStdString(row.source), QString::fromStdString(row.label)};
}

void Fill(QTableWidget &table, const std::vector<MembershipRow> &rows)
{
    table.setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const std::array<QString, 8> cells = Cells(rows[static_cast<size_t>(r)]);
        for (int c = 0; c < 8; ++c)
            table.setItem(r, c, new QTableWidgetItem(cells[static_cast<size_t>(c)]));
    }
}

Figures Baseline(size_t count)
{
    QTableWidget table(0, 8);
    table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table.resize(640, 400);
    table.show();
    Figures f{};
    auto start = Clock::now();
    Fill(table, Rows(count, false));
    QApplication::processEvents();
    f.fill = Ms(start);
    start = Clock::now();
    Fill(table, Rows(count, true));
    QApplication::processEvents();
    f.refresh = Ms(start);
    start = Clock::now();
    table.sortByColumn(3, Qt::DescendingOrder);
    QApplication::processEvents();
    f.sort = Ms(start);
    start = Clock::now();
    Paint(&table);
    f.paint = Ms(start);
    return f;
}

std::map<CObserveClient::TrafficKey, observe::TrafficReport> Traffic(const std::vector<MembershipRow> &rows,
                                                                     uint64_t round)
{
    std::map<CObserveClient::TrafficKey, observe::TrafficReport> traffic;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i % 64 == 0) // a few silent groups
            continue;
        observe::TrafficReport r;
        r.interface = rows[i].interface;
        r.group = rows[i].group;
        r.source = rows[i].source;
        r.packets = (i * 7919 + round * 100) % 100000;
        r.bytes = r.packets * 1316;
        r.packetRate = static_cast<double>(i % 1000) / 10;
        r.lastPacketNs = 1'798'106'400'000'000'000LL + static_cast<int64_t>(i + round) * 1'000'000;
        r.sources = {"192.0.2." + std::to_string(i % 200 + 1)};
        traffic[*observe::KeyOf(r.interface, r.group, r.source)] = std::move(r);
    }
    return traffic;
}

// The longest of: a traffic report arriving (five rounds, sorted by line,
// then by packets), a click on the Packets header, a repaint. `state`
// Stopped: the window as it is without the helper, where the periodic work
// is the refresh of the rows and the click sorts by the last column.
struct Stalls {
    double report, sortedReport, sort, paint;
    // Per column, the longer of its two header clicks.
    std::vector<double> clicks;
    std::vector<QString> names;
};

// A click on the header of `column`, as the user makes it, until the loop is idle again.
double ClickHeader(QTableView *grid, int column)
{
    QHeaderView *header = grid->horizontalHeader();
    grid->scrollTo(grid->model()->index(grid->rowAt(0) < 0 ? 0 : grid->rowAt(0), column));
    QApplication::processEvents();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    const auto start = Clock::now();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    QApplication::processEvents();
    return Ms(start);
}

Stalls TrafficStalls(CObserveClient::State state)
{
    TfrmMemberships window;
    window.show();
    auto *grid = window.findChild<QTableView *>("gridMemberships");
    const std::vector<MembershipRow> rows = Rows(65536, false);
    window.SetRows(rows);
    QApplication::processEvents();
    std::vector<std::map<CObserveClient::TrafficKey, observe::TrafficReport>> reports;
    for (uint64_t round = 0; round < 10; ++round)
        reports.push_back(Traffic(rows, round));
    Stalls s{};
    // The client updates its map in place, report by report.
    std::map<CObserveClient::TrafficKey, observe::TrafficReport> live = reports[0];
    const auto report = [&](size_t round) {
        for (auto &[key, value] : live)
            value = reports[round].at(key);
        const auto start = Clock::now();
        if (state == CObserveClient::State::Stopped)
            window.SetRows(rows);
        else
            window.Traffic()->SetTraffic(state, live);
        QApplication::processEvents();
        return Ms(start);
    };
    window.Traffic()->SetTraffic(state, live);
    QApplication::processEvents();
    for (size_t round = 1; round < 5; ++round)
        s.report = std::max(s.report, report(round));
    // Without the columns, the same click sorts by the last column there is.
    const int packets = std::min(window.Traffic()->FirstColumn() + int(TTrafficColumns::Packets),
                                 grid->model()->columnCount() - 1);
    auto start = Clock::now();
    grid->sortByColumn(packets, Qt::DescendingOrder);
    QApplication::processEvents();
    s.sort = Ms(start);
    for (size_t round = 5; round < 10; ++round)
        s.sortedReport = std::max(s.sortedReport, report(round));
    start = Clock::now();
    Paint(grid);
    s.paint = Ms(start);
    for (int column = 0; column < grid->model()->columnCount(); ++column) {
        const double first = ClickHeader(grid, column);
        s.clicks.push_back(std::max(first, ClickHeader(grid, column)));
        s.names.push_back(grid->model()->headerData(column, Qt::Horizontal).toString());
    }
    // A report while sorted by the last column clicked (Sources, with the helper).
    s.sortedReport = std::max(s.sortedReport, report(1));
    return s;
}

// The status bar's health counts at a /16 with traffic: made from the
// session's states (as while the memberships window is hidden, with no
// rows), against the same counts over the window's rows. Medians of 5
// after the first.
void SummaryFromStates()
{
    JoinPlan plan = PlanJoin({"239.20.0.0/16"});
    for (GroupState &state : plan.states) {
        state.outcome = GroupState::Outcome::Joined;
        state.held = true;
        state.device = 2;
    }
    const std::unordered_map<unsigned, std::string> devices{{2, "eth0"}}, versions;
    const std::optional<std::string> bind;
    const MembershipNames names{devices, versions, bind, std::chrono::system_clock::now()};
    const std::vector<MembershipRow> rows = MembershipRows(plan, JoinReport{}, names);
    TfrmMemberships window;
    window.SetRows(rows);
    window.Traffic()->SetTraffic(CObserveClient::State::Running, Traffic(rows, 0));
    QApplication::processEvents();
    std::vector<double> states, fromRows;
    size_t attention = 0, rowAttention = 0;
    // The first count makes each group's key; the later ones reuse them.
    auto start = Clock::now();
    window.SummaryOf(plan, names, 1);
    const double first = Ms(start);
    for (int i = 0; i < 5; ++i) {
        start = Clock::now();
        attention = window.SummaryOf(plan, names, 1).counts.Attention();
        states.push_back(Ms(start));
        start = Clock::now();
        rowAttention = window.Summary().counts.Attention();
        fromRows.push_back(Ms(start));
    }
    std::printf("status bar health counts, 65536 groups with traffic: from the states %7.2f ms (the first, which "
                "makes the keys, %.2f ms), from the rows %7.2f ms, ratio %.2f (%zu and %zu need attention)\n",
                Median(states), first, Median(fromRows), Median(states) / Median(fromRows), attention, rowAttention);
}

// What is typed, then taken back, one key at a time.
const QString Typed = "239.20.17 feed";

struct Keystrokes {
    double longest = 0, median = 0;
};

Keystrokes Summarise(std::vector<double> times)
{
    Keystrokes k;
    k.longest = *std::max_element(times.begin(), times.end());
    k.median = Median(times);
    return k;
}

// One key into `field`, until the loop is idle again.
double Key(QLineEdit *field, QChar key)
{
    const auto start = Clock::now();
    if (key.isNull())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClick(field, key.toLatin1());
    QApplication::processEvents();
    return Ms(start);
}

std::vector<double> TypeAndTakeBack(QLineEdit *field)
{
    std::vector<double> times;
    for (const QChar key : Typed)
        times.push_back(Key(field, key));
    for (qsizetype i = 0; i < Typed.size(); ++i)
        times.push_back(Key(field, QChar()));
    return times;
}

Keystrokes FilterOurs()
{
    TfrmMemberships window;
    window.show();
    const std::vector<MembershipRow> rows = Rows(65536, true);
    window.SetRows(rows);
    window.Traffic()->SetTraffic(CObserveClient::State::Running, Traffic(rows, 0));
    QApplication::processEvents();
    return Summarise(TypeAndTakeBack(window.findChild<QLineEdit *>("edFilter")));
}

Keystrokes FilterBaseline()
{
    const std::vector<MembershipRow> rows = Rows(65536, true);
    QStandardItemModel cells(static_cast<int>(rows.size()), 8);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const std::array<QString, 8> texts = Cells(rows[static_cast<size_t>(r)]);
        for (int c = 0; c < 8; ++c)
            cells.setItem(r, c, new QStandardItem(texts[static_cast<size_t>(c)]));
    }
    QSortFilterProxyModel filter;
    filter.setSourceModel(&cells);
    filter.setFilterKeyColumn(-1);
    filter.setFilterCaseSensitivity(Qt::CaseInsensitive);
    QWidget window;
    auto *field = new QLineEdit(&window);
    auto *table = new QTableView(&window);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->setModel(&filter);
    table->setGeometry(0, 30, 860, 360);
    QObject::connect(field, &QLineEdit::textChanged, &filter, &QSortFilterProxyModel::setFilterFixedString);
    window.resize(880, 400);
    window.show();
    QApplication::processEvents();
    return Summarise(TypeAndTakeBack(field));
}

// The longest gap, in ms, between the ticks of a 5 ms timer over `span`.
double LongestStall(std::chrono::milliseconds span)
{
    QTimer tick;
    tick.setInterval(5);
    QElapsedTimer clock;
    double longest = 0;
    qint64 last = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, (now - last) / 1e6);
        last = now;
    });
    clock.start();
    tick.start();
    const auto end = Clock::now() + span;
    while (Clock::now() < end)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return longest;
}

void StallWithTheRealWindow()
{
    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("event-loop stall with the real window skipped: %s\n", network.skipReason.c_str());
        return;
    }
    ScopedNetns inJoiner(network.joiner);
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Settings stored;
    stored.multicast.bindAddress = TestNetwork::JoinerAddress;
    stored.multicast.groups = {"239.42.0.0/16"};
    stored.Write((dir / "velmora.json").string());
    {
        AppWindows windows(QuietWindowEnvironment(dir), QString());
        frmMain->show();
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (frmMain->Session().StatusText() != "65536 of 65536 groups joined" && Clock::now() < end)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (frmMain->Session().StatusText() != "65536 of 65536 groups joined") {
            std::printf("event-loop stall: the /16 was not joined (%s)\n", frmMain->Session().StatusText().c_str());
        } else {
            const auto span = std::chrono::milliseconds(3 * TfrmMemberships::RefreshInterval + 500);
            // What the join left to do (the log window's first lines) is not the loop's idle state.
            LongestStall(std::chrono::seconds(2));
            const double idle = LongestStall(span);
            frmMain->actShowMembershipsExecute();
            const double shown = LongestStall(span);
            std::printf("longest event-loop stall over %.1f s, real window holding 65,536 groups: memberships window "
                        "shown (refreshing every %d ms) %7.2f ms, main window only %7.2f ms, ratio %.2f "
                        "(target <= 50 ms)\n",
                        span.count() / 1e3, TfrmMemberships::RefreshInterval, shown, idle, shown / idle);
        }
    }
    std::filesystem::remove_all(dir);
}

// The GUI thread's time in handing the real helper the 65,536 groups of a
// /16 after a join, with the window's queued sends, against the same
// hand-over waiting until the socket has taken all of it (as a blocking send
// does); and how long until the helper had applied the list.
void SetGroupsGuiTime()
{
    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("SetGroups GUI time skipped: %s\n", network.skipReason.c_str());
        return;
    }
    ScopedNetns inJoiner(network.joiner);
    std::vector<std::string> groups;
    for (int i = 0; i < 65536; ++i)
        groups.push_back("239.42." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    const std::vector<std::string> interfaces{TestNetwork::JoinerDevice};
    const JoinPlan plan = PlanJoin(groups);
    const auto applied = [](const std::string &text) { return text.starts_with("Watching the traffic of 65536 "); };
    std::vector<double> queued, queuedDone, waited, waitedDone;
    for (int run = 0; run < 3; ++run) {
        {
            bool done = false;
            TWindowObserver observer({VELMORA_OBSERVE},
                                     [&](const std::string &text, LogSeverity) { done = done || applied(text); });
            auto start = Clock::now();
            observer.OnJoined(plan, interfaces);
            queued.push_back(Ms(start));
            const auto end = Clock::now() + std::chrono::seconds(60);
            while (!done && Clock::now() < end)
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            queuedDone.push_back(done ? Ms(start) : -1);
        }
        {
            bool done = false;
            CObserveSession session({VELMORA_OBSERVE},
                                    [&](const std::string &text, LogSeverity) { done = done || applied(text); }, 60000);
            auto start = Clock::now();
            session.OnJoined(plan, interfaces);
            waited.push_back(Ms(start));
            const auto end = Clock::now() + std::chrono::seconds(60);
            while (!done && Clock::now() < end) {
                pollfd readable{session.Descriptor(), POLLIN, 0};
                ::poll(&readable, 1, 50);
                session.OnReadable();
            }
            waitedDone.push_back(done ? Ms(start) : -1);
        }
    }
    const auto range = [](const std::vector<double> &values) {
        return std::to_string(*std::min_element(values.begin(), values.end())).substr(0, 6) + " to "
             + std::to_string(*std::max_element(values.begin(), values.end())).substr(0, 6);
    };
    std::printf("SetGroups of 65536 groups to the real helper, GUI thread: queued %8.2f ms (%s), waiting for the "
                "socket %8.2f ms (%s), ratio %.3f; applied by the helper after %.0f ms and %.0f ms\n",
                Median(queued), range(queued).c_str(), Median(waited), range(waited).c_str(),
                Median(queued) / Median(waited), Median(queuedDone), Median(waitedDone));
}

} // namespace

// What the shown window holds for a /16 with traffic, against a
// QTableWidget holding the same cells: the growth of the resident memory
// while each is alive, the heap given back between them.
void MemoryAtSixteen()
{
    const std::vector<MembershipRow> rows = Rows(65536, false);
    const auto traffic = Traffic(rows, 0);
    malloc_trim(0);
    long before = ResidentKiB();
    long ours = 0, bare = 0;
    {
        TfrmMemberships window;
        window.show();
        window.SetRows(rows);
        window.Traffic()->SetTraffic(CObserveClient::State::Running, traffic);
        // Every row's entry is looked up once the view asks for a cell.
        window.HealthOfRow(0);
        QApplication::processEvents();
        ours = ResidentKiB() - before;
    }
    QApplication::processEvents();
    malloc_trim(0);
    before = ResidentKiB();
    {
        QTableWidget table(0, 8);
        table.show();
        Fill(table, rows);
        QApplication::processEvents();
        bare = ResidentKiB() - before;
    }
    std::printf("memberships window, 65536 rows with traffic, resident growth %8.1f MiB, QTableWidget %8.1f MiB, "
                "ratio %.2f\n",
                double(ours) / 1024, double(bare) / 1024, double(ours) / double(bare));
}

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    TApplication::SetTitle("Velmora");
    MemoryAtSixteen();
    for (const size_t count : {size_t{20000}, size_t{65536}}) {
        std::vector<Figures> ours, bare;
        for (int i = 0; i < 3; ++i) {
            ours.push_back(Ours(count));
            bare.push_back(Baseline(count));
        }
        const auto median = [](const std::vector<Figures> &runs, double Figures::*field) {
            std::vector<double> values;
            for (const Figures &f : runs)
                values.push_back(f.*field);
            return Median(values);
        };
        const std::pair<const char *, double Figures::*> fields[] = {{"fill", &Figures::fill},
                                                                     {"refresh", &Figures::refresh},
                                                                     {"sort", &Figures::sort},
                                                                     {"repaint", &Figures::paint}};
        for (const auto &[name, field] : fields) {
            const double o = median(ours, field), b = median(bare, field);
            std::printf("memberships window, %zu rows, %-8s %8.2f ms, QTableWidget %8.2f ms, ratio %.2f\n", count,
                        name, o, b, o / b);
        }
    }
    std::vector<Stalls> with, without;
    for (int i = 0; i < 3; ++i) {
        with.push_back(TrafficStalls(CObserveClient::State::Running));
        without.push_back(TrafficStalls(CObserveClient::State::Stopped));
    }
    const std::pair<const char *, double Stalls::*> stalls[] = {{"report", &Stalls::report},
                                                                {"sorted report", &Stalls::sortedReport},
                                                                {"sort", &Stalls::sort},
                                                                {"repaint", &Stalls::paint}};
    double longestWith = 0, longestWithout = 0;
    for (const auto &[name, field] : stalls) {
        std::vector<double> a, b;
        for (const Stalls &s : with)
            a.push_back(s.*field);
        for (const Stalls &s : without)
            b.push_back(s.*field);
        const double o = Median(a), w = Median(b);
        longestWith = std::max(longestWith, o);
        longestWithout = std::max(longestWithout, w);
        std::printf("memberships window, 65536 rows with traffic, %-13s %8.2f ms, without the helper %8.2f ms, "
                    "ratio %.2f\n",
                    name, o, w, o / w);
    }
    // Each header's click; the columns the window has without the helper against the same click there,
    // the traffic columns against the longest click there.
    double longestWithoutClick = 0;
    for (size_t column = 0; column < without[0].clicks.size(); ++column) {
        std::vector<double> b;
        for (const Stalls &s : without)
            b.push_back(s.clicks[column]);
        longestWithoutClick = std::max(longestWithoutClick, Median(b));
    }
    for (size_t column = 0; column < with[0].clicks.size(); ++column) {
        std::vector<double> a, b;
        for (const Stalls &s : with)
            a.push_back(s.clicks[column]);
        for (const Stalls &s : without)
            if (column < s.clicks.size())
                b.push_back(s.clicks[column]);
        const double o = Median(a), w = b.empty() ? longestWithoutClick : Median(b);
        longestWith = std::max(longestWith, o);
        longestWithout = std::max(longestWithout, w);
        std::printf("memberships window, 65536 rows with traffic, header click %-12s %8.2f ms (min %.2f, max %.2f), "
                    "without the helper %8.2f ms, ratio %.2f\n",
                    with[0].names[column].toUtf8().constData(), o, *std::min_element(a.begin(), a.end()),
                    *std::max_element(a.begin(), a.end()), w, o / w);
    }
    {
        std::vector<double> longest, median, bareLongest, bareMedian;
        for (int i = 0; i < 3; ++i) {
            const Keystrokes o = FilterOurs(), b = FilterBaseline();
            longest.push_back(o.longest);
            median.push_back(o.median);
            bareLongest.push_back(b.longest);
            bareMedian.push_back(b.median);
        }
        std::printf("memberships window, 65536 rows with traffic, filter keystroke (\"%s\" typed and taken back): "
                    "longest %.2f ms, median %.2f ms (target <= 50 ms); QSortFilterProxyModel longest %.2f ms, median "
                    "%.2f ms; ratio of the longest %.2f\n",
                    Typed.toUtf8().constData(), Median(longest), Median(median), Median(bareLongest),
                    Median(bareMedian), Median(longest) / Median(bareLongest));
    }
    std::printf("memberships window, 65536 rows with traffic, longest event-loop stall %.2f ms (target 50 ms), "
                "without the helper %.2f ms, ratio %.2f\n",
                longestWith, longestWithout, longestWith / longestWithout);
    SummaryFromStates();
    SetGroupsGuiTime();
    StallWithTheRealWindow();
    return 0;
}
