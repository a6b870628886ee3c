// The traffic the observing helper reports, as the window shows it: the
// memberships window's columns and querier lines, the status bar, the
// Diagnose box, and the helper itself started and read by the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>

#include <csignal>

#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include "FormDiagnosis.h"
#include "FormMemberships.h"
#include "ObserveProtocol.h"
#include "QuerierSockets.h"
#include "TempDir.h"
#include "TestNetwork.h"
#include "TestSockets.h"
#include "TrafficColumns.h"
#include "TrafficStatus.h"
#include "WindowFixture.h"
#include "WindowObserver.h"

namespace {

using State = CObserveClient::State;
using TrafficMap = std::map<CObserveClient::TrafficKey, observe::TrafficReport>;
using MissingMap = std::map<std::pair<std::string, int>, std::string>;

constexpr int64_t Second = 1'000'000'000;
// 2026-12-24 10:00:00 UTC, a time the columns can be checked against.
constexpr int64_t Noon = 1'798'106'400LL * Second;

observe::TrafficReport Report(const std::string &interface, const std::string &group, const std::string &source,
                              uint64_t packets, double rate, int64_t lastNs, std::vector<std::string> sources = {},
                              uint32_t more = 0)
{
    observe::TrafficReport r;
    r.interface = interface;
    r.group = group;
    r.source = source;
    r.packets = packets;
    r.bytes = packets * 1316;
    r.packetRate = rate;
    r.byteRate = rate * 1316;
    r.lastPacketNs = lastNs;
    r.port = 5000;
    r.sources = std::move(sources);
    r.moreSources = more;
    return r;
}

TrafficMap Map(const std::vector<observe::TrafficReport> &reports)
{
    TrafficMap map;
    for (const auto &r : reports)
        map[{r.interface, r.group, r.source}] = r;
    return map;
}

MembershipRow Row(size_t line, const std::string &group, const std::string &interface, const std::string &source = {},
                  const std::string &state = "joined")
{
    return {line, group, interface, state, "V3", group.find(':') == std::string::npos ? "IPv4" : "IPv6", source, ""};
}

class MembershipsTraffic : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.show();
        grid = window.findChild<QTableView *>("gridMemberships");
        ASSERT_NE(grid, nullptr);
    }

    int FirstColumn() const { return window.Traffic()->FirstColumn(); }
    // The cell of the view's row whose Line column is `line`, in column `column` after the first traffic column.
    QString Cell(size_t line, int column, int role = Qt::DisplayRole) const
    {
        const QAbstractItemModel *m = grid->model();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, 0).data().toString() == QString::number(line))
                return m->index(r, FirstColumn() + column).data(role).toString();
        ADD_FAILURE() << "no row for line " << line;
        return {};
    }
    QStringList Column(int column) const
    {
        QStringList cells;
        for (int r = 0; r < grid->model()->rowCount(); ++r)
            cells << grid->model()->index(r, FirstColumn() + column).data().toString();
        return cells;
    }

    TfrmMemberships window;
    QTableView *grid = nullptr;
};

TEST_F(MembershipsTraffic, ColumnsShowEachRowsOwnCountsFromTheReports)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0"), Row(2, "232.1.1.1", "eth0", "192.0.2.7"),
                    Row(3, "232.1.1.1", "eth0", "192.0.2.8"), Row(4, "239.1.1.2", "eth0"),
                    Row(5, "239.1.1.1", "eth1"), Row(6, "ff3e::8000:1", "eth0"),
                    Row(7, "239.1.1.3", "", "", "refused: no such address")});
    window.Traffic()->SetTraffic(
        State::Running,
        Map({Report("eth0", "239.1.1.1", "", 5000, 100, Noon, {"192.0.2.1", "192.0.2.2"}, 3),
             Report("eth1", "239.1.1.1", "", 7, 0.5, Noon - 60 * Second, {"198.51.100.4"}),
             Report("eth0", "232.1.1.1", "192.0.2.7", 42, 2.4, Noon - Second, {"192.0.2.7"}),
             Report("eth0", "232.1.1.1", "", 9999, 9, Noon, {"192.0.2.66"}),
             Report("eth0", "ff3e::8000:1", "", 12, 1, Noon, {"2001:db8::7"}),
             Report("eth2", "239.1.1.3", "", 3, 0, Noon, {"192.0.2.3"})}));
    EXPECT_EQ(grid->model()->headerData(FirstColumn(), Qt::Horizontal).toString(), "Packets");
    const QString noon = QDateTime::fromMSecsSinceEpoch(Noon / 1'000'000).toString("yyyy-MM-dd hh:mm:ss");
    struct Case {
        size_t line;
        QString packets, rate, last, sources;
    } cases[] = {
        // Any source, on its own interface only.
        {1, "5000", "100.0 pkt/s", noon, "192.0.2.1, 192.0.2.2 and 3 more"},
        {5, "7", "0.5 pkt/s", QDateTime::fromMSecsSinceEpoch(Noon / 1'000'000 - 60'000).toString("yyyy-MM-dd hh:mm:ss"),
         "198.51.100.4"},
        // A source-specific line counts its source, not the group's other traffic.
        {2, "42", "2.4 pkt/s", QDateTime::fromMSecsSinceEpoch(Noon / 1'000'000 - 1000).toString("yyyy-MM-dd hh:mm:ss"),
         "192.0.2.7"},
        {3, "0", "0.0 pkt/s", "none", ""},
        // Joined, but silent.
        {4, "0", "0.0 pkt/s", "none", ""},
        {6, "12", "1.0 pkt/s", noon, "2001:db8::7"},
        // A row without an interface takes the group's traffic on any.
        {7, "3", "0.0 pkt/s", noon, "192.0.2.3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::Packets), c.packets);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::Rate), c.rate);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::LastPacket), c.last);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::Sources), c.sources);
    }

    // The client updates its map in place and adds groups as they get traffic.
    TrafficMap live = Map({Report("eth0", "239.1.1.1", "", 1, 1, Noon), Report("eth1", "239.1.1.1", "", 2, 1, Noon)});
    window.Traffic()->SetTraffic(State::Running, live);
    EXPECT_EQ(Cell(1, TTrafficColumns::Packets), "1");
    live.begin()->second.packets = 11;
    window.Traffic()->SetTraffic(State::Running, live);
    EXPECT_EQ(Cell(1, TTrafficColumns::Packets), "11");
    EXPECT_EQ(Cell(5, TTrafficColumns::Packets), "2");
    live[{"eth0", "239.1.1.2", ""}] = Report("eth0", "239.1.1.2", "", 4, 1, Noon);
    window.Traffic()->SetTraffic(State::Running, live);
    EXPECT_EQ(Cell(1, TTrafficColumns::Packets), "11");
    EXPECT_EQ(Cell(4, TTrafficColumns::Packets), "4");
    EXPECT_EQ(Cell(5, TTrafficColumns::Packets), "2");

    // A later report replaces the counts; the rows stay as they were.
    window.Traffic()->SetTraffic(State::Running, Map({Report("eth0", "239.1.1.2", "", 1, 1, Noon)}));
    EXPECT_EQ(Cell(1, TTrafficColumns::Packets), "0");
    EXPECT_EQ(Cell(4, TTrafficColumns::Packets), "1");
    EXPECT_EQ(grid->model()->rowCount(), 7);
}

TEST_F(MembershipsTraffic, ColumnsAreThereOnlyWhileTheHelperRunsOrLacksPermission)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0"), Row(2, "239.1.1.2", "eth0")});
    const int base = grid->model()->columnCount();
    EXPECT_EQ(base, 8);
    struct Case {
        State state;
        int columns;
        QString packets, tip;
    } cases[] = {
        {State::NeedsPermission, base + TTrafficColumns::Count, "needs permission", "sudo usermod -aG velmora USER"},
        {State::Running, base + TTrafficColumns::Count, "0", ""},
        {State::Failed, base, "", ""},
        {State::NeedsPermission, base + TTrafficColumns::Count, "needs permission", "sudo usermod -aG velmora USER"},
        {State::Stopped, base, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        window.Traffic()->SetTraffic(c.state, {});
        ASSERT_EQ(grid->model()->columnCount(), c.columns);
        if (c.columns == base)
            continue;
        for (int column = 0; column < TTrafficColumns::Count; ++column) {
            const QString text = Cell(2, column);
            if (c.state == State::NeedsPermission) {
                EXPECT_EQ(text, c.packets);
            }
            const QString tip = Cell(2, column, Qt::ToolTipRole);
            EXPECT_EQ(tip.contains(c.tip), true) << tip.toStdString();
            if (!c.tip.isEmpty())
                EXPECT_TRUE(tip.contains("log in again")) << tip.toStdString();
            else
                EXPECT_TRUE(tip.isEmpty());
        }
        EXPECT_EQ(Cell(1, TTrafficColumns::Packets), c.packets);
    }
}

TEST_F(MembershipsTraffic, WindowWidensForTheTrafficColumnsWithinTheScreen)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0")});
    window.resize(300, 400);
    QCoreApplication::processEvents();
    window.Traffic()->SetTraffic(State::Running, {});
    QCoreApplication::processEvents();
    ASSERT_EQ(grid->model()->columnCount(), 8 + TTrafficColumns::Count);
    // Every column shows, or the window takes the screen's whole width.
    const int room = window.screen()->availableGeometry().width() - (window.frameGeometry().width() - window.width());
    EXPECT_GT(window.width(), 300);
    EXPECT_TRUE(grid->horizontalScrollBar()->maximum() == 0 || window.width() == room)
        << "width " << window.width() << " of " << room << ", columns " << grid->horizontalHeader()->length();
    // Columns that go leave the width the window has.
    const int widened = window.width();
    window.Traffic()->SetTraffic(State::Stopped, {});
    QCoreApplication::processEvents();
    EXPECT_EQ(window.width(), widened);
}

TEST_F(MembershipsTraffic, CopiedRowsCarryTheTrafficAfterTheirFirstFields)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0")});
    window.Traffic()->SetTraffic(State::Running, Map({Report("eth0", "239.1.1.1", "", 10, 2, Noon, {"192.0.2.1"})}));
    grid->selectAll();
    window.actCopyExecute();
    const QStringList fields = QApplication::clipboard()->text().chopped(1).split('\t');
    ASSERT_EQ(fields.size(), 8 + TTrafficColumns::Count);
    EXPECT_EQ(fields.mid(0, 2), (QStringList{"1", "239.1.1.1"}));
    EXPECT_EQ(fields.mid(8, 2), (QStringList{"10", "2.0 pkt/s"}));
    EXPECT_EQ(fields[11], "192.0.2.1");
}

TEST_F(MembershipsTraffic, StreamColumnsShowLossJitterAndContinuityErrors)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0"), Row(2, "239.1.1.2", "eth0"), Row(3, "239.1.1.3", "eth0"),
                    Row(4, "239.1.1.4", "eth0")});
    const auto stream = [](const std::string &group, const std::string &kind, uint64_t expected, uint64_t lost,
                           double jitter, uint64_t errors) {
        observe::StreamReport r;
        r.interface = "eth0";
        r.group = group;
        r.kind = kind;
        r.expected = expected;
        r.lost = lost;
        r.jitterSeconds = jitter;
        r.continuityErrors = errors;
        return r;
    };
    std::map<CObserveClient::TrafficKey, observe::StreamReport> streams;
    for (const auto &r : {stream("239.1.1.1", "rtp+ts", 10000, 37, 0.00125, 3), stream("239.1.1.2", "rtp", 200, 0, -1, 0),
                          stream("239.1.1.3", "ts", 0, 0, -1, 12), stream("239.1.1.4", "none", 0, 0, -1, 0)})
        streams[{r.interface, r.group, r.source}] = r;
    TrafficMap traffic;
    for (int i = 1; i <= 4; ++i) {
        const std::string group = "239.1.1." + std::to_string(i);
        traffic[{"eth0", group, ""}] = Report("eth0", group, "", 100, 1, Noon);
    }
    window.Traffic()->SetTraffic(State::Running, traffic);
    window.Traffic()->SetStreams(streams, Noon);
    struct Row {
        size_t line;
        QString loss, jitter, errors;
        bool marked;
    };
    for (const Row &r : {Row{1, "0.37", "1.25", "3", true}, Row{2, "0.00", "", "", false}, Row{3, "", "", "12", false},
                         Row{4, "", "", "", false}}) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(Cell(r.line, TTrafficColumns::Loss), r.loss);
        EXPECT_EQ(Cell(r.line, TTrafficColumns::Jitter), r.jitter);
        EXPECT_EQ(Cell(r.line, TTrafficColumns::ContinuityErrors), r.errors);
        const QModelIndex loss = grid->model()->index(int(r.line) - 1, FirstColumn() + TTrafficColumns::Loss);
        EXPECT_EQ(loss.data(Qt::FontRole).value<QFont>().bold(), r.marked);
    }
    EXPECT_EQ(grid->model()->headerData(FirstColumn() + TTrafficColumns::Loss, Qt::Horizontal).toString(), "Loss (%)");
    // Sorted by loss: the rows without RTP last, as numbers.
    grid->sortByColumn(FirstColumn() + TTrafficColumns::Loss, Qt::DescendingOrder);
    EXPECT_EQ(Column(TTrafficColumns::Loss).mid(0, 2), (QStringList{"0.37", "0.00"}));
    // The mark goes 10 s after the last rise; a new rise sets it again.
    window.Traffic()->SetTraffic(State::Running, traffic);
    window.Traffic()->SetStreams(streams, Noon + TTrafficColumns::RecentLossNs + 1);
    EXPECT_FALSE(Cell(1, TTrafficColumns::Loss, Qt::ToolTipRole).contains("lost"));
    streams[{"eth0", "239.1.1.1", ""}].lost = 40;
    window.Traffic()->SetTraffic(State::Running, traffic);
    window.Traffic()->SetStreams(streams, Noon + 20 * Second);
    EXPECT_TRUE(Cell(1, TTrafficColumns::Loss, Qt::ToolTipRole).contains("lost in the last 10 s"));
}

TEST_F(MembershipsTraffic, NewColumnsSortAsNumbersAndTimes)
{
    // Text order would put 10 before 9 and 100 before 20.
    const std::vector<std::pair<uint64_t, int64_t>> counts = {{9, 5}, {100, 1}, {10, 30}, {20, 0}, {0, 2}};
    std::vector<MembershipRow> rows;
    std::vector<observe::TrafficReport> reports;
    for (size_t i = 0; i < counts.size(); ++i) {
        const std::string group = "239.1.1." + std::to_string(i + 1);
        rows.push_back(Row(i + 1, group, "eth0"));
        if (counts[i].first != 0) {
            std::vector<std::string> sources;
            const size_t seen[] = {3, 1, 4, 2};
            for (size_t s = 0; s < seen[i]; ++s)
                sources.push_back("192.0.2." + std::to_string(s + 1));
            reports.push_back(Report("eth0", group, "", counts[i].first, counts[i].first / 4.0,
                                     counts[i].second == 0 ? 0 : Noon + counts[i].second * Second, sources));
        }
    }
    window.SetRows(rows);
    window.Traffic()->SetTraffic(State::Running, Map(reports));
    struct Case {
        int column;
        Qt::SortOrder order;
        QStringList lines;
    } cases[] = {
        {TTrafficColumns::Packets, Qt::AscendingOrder, {"5", "1", "3", "4", "2"}},
        {TTrafficColumns::Packets, Qt::DescendingOrder, {"2", "4", "3", "1", "5"}},
        {TTrafficColumns::Rate, Qt::DescendingOrder, {"2", "4", "3", "1", "5"}},
        // Never (0) first, then by time; 10 packets came last.
        {TTrafficColumns::LastPacket, Qt::AscendingOrder, {"4", "5", "2", "1", "3"}},
        {TTrafficColumns::Sources, Qt::DescendingOrder, {"3", "1", "4", "2", "5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.column);
        grid->sortByColumn(FirstColumn() + c.column, c.order);
        QStringList lines;
        for (int r = 0; r < grid->model()->rowCount(); ++r)
            lines << grid->model()->index(r, 0).data().toString();
        EXPECT_EQ(lines, c.lines);
    }

    // Sorted by packets, new counts leave the order as it is until the next sort.
    const auto lines = [&] {
        QStringList order;
        for (int r = 0; r < grid->model()->rowCount(); ++r)
            order << grid->model()->index(r, 0).data().toString();
        return order;
    };
    grid->sortByColumn(FirstColumn() + TTrafficColumns::Packets, Qt::DescendingOrder);
    const QStringList sorted = lines();
    reports[0].packets = 1'000'000; // line 1, last so far
    window.Traffic()->SetTraffic(State::Running, Map(reports));
    EXPECT_EQ(lines(), sorted);
    EXPECT_EQ(Cell(1, TTrafficColumns::Packets), "1000000");
    grid->sortByColumn(FirstColumn() + TTrafficColumns::Packets, Qt::AscendingOrder);
    grid->sortByColumn(FirstColumn() + TTrafficColumns::Packets, Qt::DescendingOrder);
    EXPECT_EQ(lines().first(), "1");
    // Sorted by a column of the rows, their changes sort as before.
    grid->sortByColumn(3, Qt::AscendingOrder);
    rows[4].state = "a state that sorts first";
    window.SetRows(rows);
    EXPECT_EQ(lines().first(), "5");
}

// The sort keeps the order shown before among equal keys, as a sort proxy
// does, keeps the selection and the current cell on their rows, and leaves
// the rows where they are when the order does not change.
TEST_F(MembershipsTraffic, SortIsStableAndKeepsTheSelectionOnItsRows)
{
    window.SetRows({Row(1, "239.1.1.2", "eth1"), Row(2, "239.1.1.1", "eth0"), Row(3, "239.1.1.2", "eth0"),
                    Row(4, "ff02::1:3", "eth0"), Row(5, "239.1.1.1", "eth1"), Row(6, "239.1.1.10", "eth0")});
    const auto lines = [&] {
        QStringList order;
        for (int r = 0; r < grid->model()->rowCount(); ++r)
            order << grid->model()->index(r, 0).data().toString();
        return order;
    };
    grid->sortByColumn(2, Qt::AscendingOrder); // by interface: 2 3 4 6, then 1 5
    EXPECT_EQ(lines(), (QStringList{"2", "3", "4", "6", "1", "5"}));
    grid->sortByColumn(1, Qt::DescendingOrder); // by group, ties in the order shown
    EXPECT_EQ(lines(), (QStringList{"4", "6", "3", "1", "2", "5"}));
    grid->selectionModel()->select(grid->model()->index(2, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    grid->setCurrentIndex(grid->model()->index(2, 3));
    QSignalSpy layouts(grid->model(), &QAbstractItemModel::layoutChanged);
    grid->sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(layouts.size(), 1);
    EXPECT_EQ(window.SelectedText().section('\t', 0, 1), "3\t239.1.1.2");
    EXPECT_EQ(grid->currentIndex().row(), 3);
    EXPECT_EQ(grid->currentIndex().column(), 3);
    // Sorted already: no new layout.
    window.SetRows({Row(1, "239.1.1.2", "eth1"), Row(2, "239.1.1.1", "eth0"), Row(3, "239.1.1.2", "eth0"),
                    Row(4, "ff02::1:3", "eth0"), Row(5, "239.1.1.1", "eth1"), Row(6, "239.1.1.10", "eth0")});
    grid->sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(layouts.size(), 1);
    // New rows are sorted as they come.
    window.SetRows({Row(1, "239.1.1.2", "eth1"), Row(2, "239.1.1.1", "eth0")});
    EXPECT_EQ(lines(), (QStringList{"2", "1"}));
}

TEST(TrafficStatus, SuffixCountsGroupsWithRecentTrafficAndInterfacesWithoutQuerier)
{
    const int64_t now = Noon;
    const TrafficMap traffic = Map({Report("eth0", "239.1.1.1", "", 10, 1, now - Second),
                                    // The same group on a second interface is one group.
                                    Report("eth1", "239.1.1.1", "", 10, 1, now - 2 * Second),
                                    Report("eth0", "232.1.1.1", "192.0.2.7", 10, 1, now - 10 * Second),
                                    Report("eth0", "232.1.1.1", "192.0.2.8", 10, 1, now - 11 * Second),
                                    Report("eth0", "239.1.1.2", "", 0, 0, 0)});
    const MissingMap eth0Both = {{{"eth0", AF_INET}, "No IGMP querier seen on eth0 for 4 min 20 s: ..."},
                                 {{"eth0", AF_INET6}, "No MLD querier seen on eth0 for 4 min 20 s: ..."}};
    const MissingMap two = {{{"eth0", AF_INET}, "x"}, {{"eth1", AF_INET6}, "y"}};
    struct Case {
        State state;
        TrafficMap traffic;
        MissingMap missing;
        std::string suffix;
    } cases[] = {
        {State::Stopped, traffic, eth0Both, ""},
        {State::Failed, traffic, eth0Both, ""},
        {State::NeedsPermission, traffic, eth0Both, ""},
        {State::Ended, traffic, eth0Both, " · traffic stopped"},
        {State::Running, {}, {}, " · traffic on the wire for 0"},
        {State::Running, traffic, {}, " · traffic on the wire for 2"},
        {State::Running, traffic, eth0Both, " · traffic on the wire for 2 · no querier on eth0"},
        {State::Running, {}, two, " · traffic on the wire for 0 · no querier on eth0, eth1"},
        // Its last figures are no count of traffic now.
        {State::NotAnswering, traffic, eth0Both, " · traffic watch not answering"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TrafficStatusSuffix(c.state, c.traffic, c.missing, now), c.suffix) << c.suffix;
}

TEST(TrafficStatus, QuerierLinesNameEachInterfaceAndFamily)
{
    observe::QuerierReport v4{"eth0", AF_INET, "192.0.2.2", "IGMPv3", 125, Noon};
    observe::QuerierReport v6{"eth0", AF_INET6, "fe80::2", "MLDv2", 0, Noon};
    const std::string when = QDateTime::fromMSecsSinceEpoch(Noon / 1'000'000).toString("yyyy-MM-dd hh:mm:ss").toStdString();
    EXPECT_EQ(QuerierLines(State::NeedsPermission, {{{"eth0", AF_INET}, v4}}, {}), "");
    EXPECT_EQ(QuerierLines(State::Running, {}, {}), "No querier seen yet");
    EXPECT_EQ(QuerierLines(State::Running, {{{"eth0", AF_INET}, v4}, {{"eth0", AF_INET6}, v6}},
                           {{{"eth1", AF_INET},
                             "No IGMP querier seen on eth1 for 4 min 20 s: switches with IGMP snooping may stop"}}),
              "eth0, IPv4: querier 192.0.2.2, IGMPv3, last query " + when + ", every 125 s\n"
              "eth0, IPv6: querier fe80::2, MLDv2, last query " + when + "\n"
              "eth1, IPv4: no querier seen for 4 min 20 s");
    // A querier that went missing shows as missing, not by its last query.
    EXPECT_EQ(QuerierLines(State::Running, {{{"eth0", AF_INET}, v4}},
                           {{{"eth0", AF_INET}, "No IGMP querier seen on eth0 for 5 min: switches"}}),
              "eth0, IPv4: no querier seen for 5 min");
}

TEST(FormDiagnosis, BoxShowsTheLinesOffTheGuiThreadWithTheVerdictAsSummary)
{
    for (const int verdict : {1, 0}) {
        SCOPED_TRACE(verdict);
        TfrmDiagnosis box;
        std::atomic<bool> release{false};
        std::atomic<bool> onGuiThread{true};
        std::string asked;
        const auto gui = std::this_thread::get_id();
        box.run = [&](const Settings &, const std::string &group, std::ostream &out) {
            onGuiThread = std::this_thread::get_id() == gui;
            asked = group;
            out << "Checking " << group << "\n[ok]   Route: 232.1.1.1 goes out of eth0\n"
                << (verdict ? "[FAIL] Traffic: no packets" : "[ok]   Traffic: 10 packets") << "\n";
            release.wait(false);
            return verdict;
        };
        ASSERT_TRUE(box.Start(Settings(), "192.0.2.7@232.1.1.1"));
        EXPECT_TRUE(box.isVisible());
        EXPECT_EQ(box.windowTitle(), "Velmora");
        // The window stays usable while the checks run, and a second start waits.
        QApplication::processEvents();
        EXPECT_TRUE(box.Running());
        EXPECT_FALSE(box.Start(Settings(), "239.9.9.9"));
        release = true;
        release.notify_all();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !box.Running(); }, 10000));
        EXPECT_FALSE(onGuiThread);
        EXPECT_EQ(asked, "192.0.2.7@232.1.1.1");
        auto *memo = box.findChild<QPlainTextEdit *>("memoDiagnosis");
        ASSERT_NE(memo, nullptr);
        EXPECT_TRUE(memo->isReadOnly());
        // The platform may lack a fixed font; the box asks for one all the same.
        EXPECT_TRUE(QFontInfo(memo->font()).fixedPitch() || memo->font().styleHint() == QFont::TypeWriter);
        EXPECT_TRUE(memo->toPlainText().startsWith("Checking 192.0.2.7@232.1.1.1\n[ok]   Route"));
        EXPECT_EQ(memo->toPlainText().contains("[FAIL] Traffic"), verdict == 1);
        EXPECT_EQ(box.findChild<QLabel *>("lblSummary")->text(),
                  TfrmDiagnosis::Summary("192.0.2.7@232.1.1.1", verdict));
    }
    EXPECT_NE(TfrmDiagnosis::Summary("239.1.1.1", 0), TfrmDiagnosis::Summary("239.1.1.1", 1));
}

TEST_F(MembershipsTraffic, DiagnoseActsOnTheCurrentRowsGroupAsAListLine)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0"), Row(2, "232.1.1.1", "eth0", "192.0.2.7")});
    std::vector<std::string> asked;
    window.diagnose = [&](const std::string &group) { asked.push_back(group); };
    QAction *action = window.findChild<QAction *>("actDiagnose");
    ASSERT_NE(action, nullptr);
    // In the row's context menu, and on a key.
    EXPECT_TRUE(grid->actions().contains(action));
    EXPECT_FALSE(action->shortcut().isEmpty());
    action->trigger(); // no current row: nothing asked
    grid->setCurrentIndex(grid->model()->index(1, 3));
    action->trigger();
    grid->setCurrentIndex(grid->model()->index(0, 0));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    grid->setFocus();
    QTest::keySequence(grid, action->shortcut());
    EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.7@232.1.1.1", "239.1.1.1"}));
}

// A stand-in for the helper: a script that writes the given report lines,
// then waits for its input to end as the helper does (or ends, as the
// helper does after saying it needs permission).
std::vector<std::string> FakeHelper(const TempDir &dir, const std::vector<std::string> &lines, bool wait = true)
{
    const std::string path = dir.File("fake-helper.txt");
    std::ofstream(path) << [&] {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return text;
    }();
    return {"/bin/sh", "-c", wait ? "cat \"$0\"; cat >/dev/null" : "cat \"$0\"", path};
}

class WindowObserverTest : public WindowFixture {};

// Takes CAP_NET_RAW out of the calling thread's effective set (and so out of
// the threads it starts) while it lives; the programs it starts still get it.
struct NetRawDropped {
    NetRawDropped()
    {
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct less[2] = {saved[0], saved[1]};
        less[0].effective &= ~(1u << CAP_NET_RAW);
        done = ::syscall(SYS_capset, &header, less) == 0;
    }
    ~NetRawDropped()
    {
        if (done)
            ::syscall(SYS_capset, &header, saved);
    }
    NetRawDropped(const NetRawDropped &) = delete;
    NetRawDropped &operator=(const NetRawDropped &) = delete;

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
    bool done = false;
};

TEST_F(WindowObserverTest, WindowStartsTheHelperAtTheJoinAndShowsItsReports)
{
    const int64_t now = WallClockNs();
    observeCommand = FakeHelper(dir, {"ready", observe::FormatTraffic(Report("eth0", "239.7.0.1", "", 77, 3, now)),
                                      observe::FormatQuerier({"eth0", AF_INET, "192.0.2.2", "IGMPv3", 125, now}),
                                      observe::JoinFields({"querier-missing", "eth0", "6", "4",
                                                           "No MLD querier seen on eth0 for 4 min 20 s: switches"}),
                                      "tick\t1"});
    appSettings.multicast.groups = {"239.7.0.1", "239.7.0.2"};
    CreateWindows();
    auto *status = Child<QLabel>(frmMain, "lblMemberships");
    ASSERT_TRUE(ProcessUntil([&] { return frmMain->Observer().Client().Ticks() == 1; }, 20000));
    EXPECT_EQ(frmMain->Observer().Client().GetState(), State::Running);
    EXPECT_EQ(status->text(), "2 of 2 groups joined · traffic on the wire for 1 · no querier on eth0");

    frmMain->actShowMembershipsExecute();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    ASSERT_NE(window, nullptr);
    auto *grid = Child<QTableView>(window, "gridMemberships");
    const int first = window->Traffic()->FirstColumn();
    ASSERT_TRUE(ProcessUntil([&] { return grid->model()->rowCount() == 2; }));
    QStringList packets;
    for (int r = 0; r < 2; ++r)
        packets << grid->model()->index(r, 1).data().toString() + "=" +
                       grid->model()->index(r, first + TTrafficColumns::Packets).data().toString();
    EXPECT_EQ(packets, (QStringList{"239.7.0.1=77", "239.7.0.2=0"}));
    const QString queriers = Child<QLabel>(window, "lblQueriers")->text();
    EXPECT_TRUE(queriers.startsWith("eth0, IPv4: querier 192.0.2.2, IGMPv3")) << queriers.toStdString();
    EXPECT_TRUE(queriers.endsWith("eth0, IPv6: no querier seen for 4 min 20 s")) << queriers.toStdString();
}

// A list the socket cannot hold, to a helper that reads nothing yet: the
// join's hand-over returns, and the event loop writes the rest once the
// helper reads, in order.
TEST_F(WindowObserverTest, HandOverOfALongListLeavesTheRestToTheEventLoop)
{
    const std::string got = dir.File("got"), go = dir.File("go");
    std::vector<std::string> groups;
    for (int i = 0; i < 65536; ++i)
        groups.push_back("239.8." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    TWindowObserver observer({"/bin/sh", "-c",
                              "printf 'ready\\n'; while [ ! -e \"$1\" ]; do sleep 0.05; done; "
                              "head -n 65538 >\"$0\"; printf 'tick\\t1\\n'; cat >/dev/null",
                              got, go},
                             [](const std::string &, LogSeverity) {});
    observer.OnJoined(groups, {"eth0"});
    EXPECT_EQ(observer.Client().GetState(), State::Running);
    EXPECT_TRUE(observer.Client().WantsWrite()) << "about 1 MB cannot fit into the socket";
    WriteFile(go, "");
    ASSERT_TRUE(ProcessUntil([&] { return observer.Client().Ticks() == 1; }, 60000));
    EXPECT_FALSE(observer.Client().WantsWrite());
    const std::string text = ReadFile(got);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65538);
    EXPECT_NE(text.find("group\t239.8.255.255\ninterface\teth0\napply\n"), std::string::npos);
}

TEST_F(WindowObserverTest, QuietCloseEndsTheHelperWithoutCallingItAFailure)
{
    observeCommand = FakeHelper(dir, {"ready", "tick\t1"});
    appSettings.multicast.groups = {"239.7.0.1"};
    CreateWindows();
    frmMain->show();
    ASSERT_TRUE(ProcessUntil([&] { return frmMain->Observer().Client().Ticks() == 1; }, 20000));
    ASSERT_FALSE(api.memberships.empty());
    const pid_t helper = frmMain->Observer().Client().ProcessId();
    ASSERT_GT(helper, 0);

    frmMain->CloseQuietly();
    EXPECT_TRUE(api.memberships.empty()) << "the groups are left at once";
    // The helper was told to end: its input is closed, and it goes by itself.
    ASSERT_TRUE(ProcessUntil([&] { return frmMain->Observer().Client().Descriptor() < 0; }, 20000));
    EXPECT_EQ(frmMain->Observer().Client().GetState(), State::Stopped);
    EXPECT_EQ(frmMain->Observer().Client().Detail(), "");
    EXPECT_FALSE(ViewText().contains("Traffic and querier watch")) << ViewText().toStdString();
    EXPECT_NE(::kill(helper, 0), 0) << "ended and waited for";
}

TEST_F(WindowObserverTest, WithoutPermissionTheColumnsSaySoAndTheStatusBarAddsNothing)
{
    struct Case {
        const char *name;
        std::vector<std::string> command;
        QString packets; // empty: no traffic columns
        const char *tip;
        const char *status;
    } cases[] = {
        {"helper says so", FakeHelper(dir, {"needs-permission\tno CAP_NET_RAW"}, false), "needs permission",
         CObserveClient::PermissionCommand, "1 of 1 group joined"},
        // A helper that ends by itself leaves the columns, saying so.
        {"helper ends", {"/bin/sh", "-c", "exit 3"}, "stopped", "the observing helper ended with status 3",
         "1 of 1 group joined · traffic stopped"},
        {"no helper", {dir.File("missing-helper")}, "", "", "1 of 1 group joined"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        observeCommand = c.command;
        appSettings = Settings();
        appSettings.multicast.groups = {"239.7.0.1"};
        CreateWindows();
        frmMain->actShowMembershipsExecute();
        auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
        auto *grid = Child<QTableView>(window, "gridMemberships");
        ASSERT_TRUE(ProcessUntil([&] {
            return frmMain->Observer().Client().Descriptor() < 0 && grid->model()->rowCount() == 1;
        }, 20000));
        EXPECT_EQ(Child<QLabel>(frmMain, "lblMemberships")->text(), c.status);
        if (c.packets.isEmpty()) {
            EXPECT_EQ(grid->model()->columnCount(), 8);
        } else {
            ASSERT_EQ(grid->model()->columnCount(), 8 + TTrafficColumns::Count);
            EXPECT_EQ(grid->model()->index(0, 8).data().toString(), c.packets);
            EXPECT_TRUE(grid->model()->index(0, 11).data(Qt::ToolTipRole).toString().contains(c.tip))
                << grid->model()->index(0, 11).data(Qt::ToolTipRole).toString().toStdString();
        }
        DestroyWindows();
    }
}

TEST_F(WindowObserverTest, WindowsHelperCountsASendersDatagramsInTestHosts)
{
    TestNetwork network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    unsigned peerIndex = 0;
    {
        ScopedNetns in(network.peer);
        ASSERT_TRUE(in.entered);
        peerIndex = ::if_nametoindex(TestNetwork::PeerDevice);
    }
    // The window, and with it the helper it starts, in the joining host.
    ScopedNetns inJoiner(network.joiner);
    ASSERT_TRUE(inJoiner.entered);
    observeCommand = {VELMORA_OBSERVE};
    appSettings.multicast.groups = {"239.1.4.1", "239.1.4.2"};
    realSockets = true;
    CreateWindows();
    frmMain->show(); // the log window takes the log from then on
    frmMain->actShowMembershipsExecute();
    const CObserveClient &client = frmMain->Observer().Client();
    // The helper starts at the first join, half a second after the window.
    ASSERT_TRUE(ProcessUntil([&] {
        return client.Ticks() > 0 || client.GetState() == State::Failed || client.GetState() == State::NeedsPermission;
    }, 60000));
    ASSERT_EQ(client.GetState(), State::Running) << client.Detail();
    const auto counted = [&](const std::string &group) {
        const auto found = client.Traffic().find({TestNetwork::JoinerDevice, group, ""});
        return found == client.Traffic().end() ? uint64_t{0} : found->second.packets;
    };
    // Sent in rounds until the helper has counted them: its filter may be
    // applied a moment after the join.
    uint64_t sent = 0;
    ASSERT_TRUE(ProcessUntil([&] {
        if (counted("239.1.4.1") == 0) {
            EXPECT_TRUE(SendFrom(network.peer, peerIndex, TestNetwork::PeerAddress, "239.1.4.1", 5000, "x"));
            ++sent;
        }
        return counted("239.1.4.1") > 0;
    }, 60000));
    const uint64_t before = counted("239.1.4.1");
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(SendFrom(network.peer, peerIndex, TestNetwork::PeerAddress, "239.1.4.1", 5000, "x"));
    sent += 7;
    ASSERT_TRUE(ProcessUntil([&] { return counted("239.1.4.1") >= before + 7; }, 60000)) << counted("239.1.4.1");
    EXPECT_LE(counted("239.1.4.1"), sent);
    EXPECT_EQ(counted("239.1.4.2"), 0u) << "a group nobody sends to";
    EXPECT_TRUE(Child<QLabel>(frmMain, "lblMemberships")->text().startsWith("2 of 2 groups joined · traffic on the wire for 1"))
        << Child<QLabel>(frmMain, "lblMemberships")->text().toStdString();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    auto *grid = Child<QTableView>(window, "gridMemberships");
    ASSERT_TRUE(ProcessUntil([&] {
        for (int r = 0; r < grid->model()->rowCount(); ++r)
            if (grid->model()->index(r, 1).data().toString() == "239.1.4.1")
                return grid->model()->index(r, window->Traffic()->FirstColumn()).data().toULongLong()
                       == counted("239.1.4.1");
        return false;
    }));

    // Diagnose looks at the wire through the helper: this process, without
    // CAP_NET_RAW in its threads now, could not.
    {
        const NetRawDropped dropped;
        ASSERT_TRUE(dropped.done);
        auto *box = window->findChild<TfrmDiagnosis *>("frmDiagnosis");
        ASSERT_NE(box, nullptr);
        window->diagnose("239.1.4.1");
        ASSERT_TRUE(box->Running());
        ASSERT_TRUE(ProcessUntil([&] {
            SendFrom(network.peer, peerIndex, TestNetwork::PeerAddress, "239.1.4.1", 5004, "x");
            return !box->Running();
        }, 60000));
        const QString lines = Child<QPlainTextEdit>(box, "memoDiagnosis")->toPlainText();
        EXPECT_FALSE(lines.contains("needs permission")) << lines.toStdString();
        EXPECT_TRUE(lines.contains(QString("[ok]   Traffic: ")) && lines.contains("to port 5004, from 192.0.2.2"))
            << lines.toStdString();
        EXPECT_TRUE(lines.contains("[warn] Querier: no IGMP query seen on vm-join")) << lines.toStdString();
    }

    // Killed, the helper leaves its columns saying "stopped", with the
    // signal in their tool tip, the status bar and the log say so, the log once.
    const int first = window->Traffic()->FirstColumn();
    ASSERT_GT(client.ProcessId(), 0);
    ASSERT_EQ(::kill(client.ProcessId(), SIGKILL), 0);
    ASSERT_TRUE(ProcessUntil([&] { return client.GetState() == State::Ended; }, 60000));
    ASSERT_EQ(grid->model()->columnCount(), first + TTrafficColumns::Count);
    ASSERT_TRUE(ProcessUntil([&] { return grid->model()->index(0, first).data().toString() == "stopped"; }));
    for (int column = 0; column < TTrafficColumns::Count; ++column)
        EXPECT_EQ(grid->model()->index(1, first + column).data().toString(), "stopped");
    EXPECT_TRUE(grid->model()->index(0, first).data(Qt::ToolTipRole).toString().contains("signal 9"))
        << grid->model()->index(0, first).data(Qt::ToolTipRole).toString().toStdString();
    EXPECT_EQ(Child<QLabel>(frmMain, "lblMemberships")->text(), "2 of 2 groups joined · traffic stopped");
    // A refresh of the rows later, still once.
    window->refresh();
    ASSERT_TRUE(ProcessUntil([&] { return grid->model()->rowCount() == 2; }));
    frmLog->tmrUpdateTimer();
    const std::vector<std::string> messages = Messages(ViewText().toStdString());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string &m) {
                                return m == "Traffic and querier watch stopped: the observing helper was ended by "
                                            "signal 9; it starts again with the next join";
                            }),
              1)
        << ViewText().toStdString();
    DestroyWindows();
}

} // namespace
