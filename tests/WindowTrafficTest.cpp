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
#include <QIcon>
#include <QLineEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include "JoinGroups.h"
#include "FormDiagnosis.h"
#include "FormMemberships.h"
#include "RowHealthModel.h"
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
// The memberships model's Group and State columns.
constexpr int TMembershipModelGroup = 1;
constexpr int TMembershipModelState = 3;

// Fills a report from the fields a test cares about and derives the rest: 1316 bytes for each
// packet, so 10 packets give 13160 bytes, and port 5000.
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
        map[*observe::KeyOf(r.interface, r.group, r.source)] = r;
    return map;
}

MembershipRow Row(size_t line, const std::string &group, const std::string &interface, const std::string &source = {},
                  const std::string &state = "joined", RowHealth base = RowHealth::Joined)
{
    // The addresses as the presenter hands them on beside their texts; none for a text that is no address.
    return {line, group, interface, state, "V3", group.find(':') == std::string::npos ? "IPv4" : "IPv6", source, "", {},
            base, GroupAddress::FromString(group).value_or(GroupAddress()),
            GroupAddress::FromString(source).value_or(GroupAddress())};
}

// Holds a real memberships window. Tests put rows in through SetRows and reports through
// Traffic()->SetTraffic, then read the result back from the grid's model, so they check what a
// user would see, in the order shown.
class MembershipsTraffic : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.show();
        grid = window.findChild<QTableView *>("gridMemberships");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `grid`
        // without checking it again.
        ASSERT_NE(grid, nullptr);
    }

    int FirstColumn() const { return window.Traffic()->FirstColumn(); }
    // The cell of the view's row whose Line column is `line`, in column `column` after the first traffic column.
    QString Cell(size_t line, int column, int role = Qt::DisplayRole) const
    {
        // Sorting moves rows, so a row is found by the text of its Line column and not by its
        // position.
        const QAbstractItemModel *m = grid->model();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, 0).data().toString() == QString::number(line))
                return m->index(r, FirstColumn() + column).data(role).toString();
        // Marks the test as failed but lets it go on, with an empty text as the cell.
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

// The window's clock stands at Noon, which the reports' times are told against.
class MembershipsAtNoon : public MembershipsTraffic {
protected:
    void SetUp() override
    {
        window.SetClock([] { return Noon; });
        MembershipsTraffic::SetUp();
    }
};

TEST_F(MembershipsAtNoon, ColumnsShowEachRowsOwnCountsFromTheReports)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0"), Row(2, "232.1.1.1", "eth0", "192.0.2.7"),
                    Row(3, "232.1.1.1", "eth0", "192.0.2.8"), Row(4, "239.1.1.2", "eth0"),
                    Row(5, "239.1.1.1", "eth1"), Row(6, "ff3e::8000:1", "eth0"),
                    Row(7, "239.1.1.3", "", "", "refused: no such address", RowHealth::Refused)});
    window.Traffic()->SetTraffic(
        State::Running,
        Map({Report("eth0", "239.1.1.1", "", 5000, 100, Noon, {"192.0.2.1", "192.0.2.2"}, 3),
             Report("eth1", "239.1.1.1", "", 7, 0.5, Noon - 60 * Second, {"198.51.100.4"}),
             Report("eth0", "232.1.1.1", "192.0.2.7", 42, 2.4, Noon - Second, {"192.0.2.7"}),
             Report("eth0", "232.1.1.1", "", 9999, 9, Noon, {"192.0.2.66"}),
             Report("eth0", "ff3e::8000:1", "", 12, 1, Noon, {"2001:db8::7"}),
             Report("eth2", "239.1.1.3", "", 3, 0, Noon, {"192.0.2.3"})}));
    EXPECT_EQ(grid->model()->headerData(FirstColumn(), Qt::Horizontal).toString(), "Packets");
    const auto time = [](int64_t ns) {
        return QDateTime::fromMSecsSinceEpoch(ns / 1'000'000).toString("yyyy-MM-dd hh:mm:ss");
    };
    struct Case {
        size_t line;
        QString packets, rate, last, lastTip, sources;
    } cases[] = {
        // Any source, on its own interface only.
        {1, "5000", "100.0 pkt/s \u00b7 1.05 Mbit/s", "0 s ago", time(Noon), "192.0.2.1, 192.0.2.2 and 3 more"},
        {5, "7", "0.5 pkt/s \u00b7 0.01 Mbit/s", "1 min ago", time(Noon - 60 * Second), "198.51.100.4"},
        // A source-specific line counts its source, not the group's other traffic.
        {2, "42", "2.4 pkt/s \u00b7 0.03 Mbit/s", "1 s ago", time(Noon - Second), "192.0.2.7"},
        {3, "0", "0.0 pkt/s \u00b7 0.00 Mbit/s", "none", "", ""},
        // Joined, but silent.
        {4, "0", "0.0 pkt/s \u00b7 0.00 Mbit/s", "none", "", ""},
        {6, "12", "1.0 pkt/s \u00b7 0.01 Mbit/s", "0 s ago", time(Noon), "2001:db8::7"},
        // A row without an interface takes the group's traffic on any.
        {7, "3", "0.0 pkt/s \u00b7 0.00 Mbit/s", "0 s ago", time(Noon), "192.0.2.3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::Packets), c.packets);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::Rate), c.rate);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::LastPacket), c.last);
        EXPECT_EQ(Cell(c.line, TTrafficColumns::LastPacket, Qt::ToolTipRole), c.lastTip);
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
    live[*observe::KeyOf("eth0", "239.1.1.2", "")] = Report("eth0", "239.1.1.2", "", 4, 1, Noon);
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

// A fake observer's reports against the window's clock: each row shows one
// state, in words with an icon and a tint, the summary counts them, and
// the filter finds rows by state, address, label and interface.
TEST_F(MembershipsAtNoon, RowsShowTheirHealthAndTheFilterFindsThem)
{
    std::vector<MembershipRow> rows = {
        Row(1, "239.1.1.1", "eth0"), Row(2, "239.1.1.2", "eth0"), Row(3, "239.1.1.3", "eth0"),
        Row(4, "239.1.1.4", "eth0", "", "missing since 2026-12-24 09:59:00", RowHealth::Missing),
        Row(5, "feed", "", "", "refused: \"feed\" is not a group address", RowHealth::Refused),
        Row(6, "239.1.1.6", "eth1"),
    };
    rows[0].label = "market data";
    rows[5].lossPercent = 2.5;
    window.SetRows(rows);
    const auto state = [&](size_t line, int role = Qt::DisplayRole) {
        return Cell(line, TMembershipModelState - FirstColumn(), role);
    };
    // Without the traffic, the joined rows are simply joined; a measured loss shows all the same.
    EXPECT_EQ(state(1), "joined");
    EXPECT_EQ(state(6), "loss 2.5 %");
    EXPECT_EQ(AttentionText(window.Summary().counts), "1 loss \u00b7 1 missing \u00b7 1 refused");

    window.Traffic()->SetTraffic(State::Running,
                                 Map({Report("eth0", "239.1.1.1", "", 500, 10, Noon - 2 * Second),
                                      Report("eth0", "239.1.1.2", "", 70, 0, Noon - 30 * Second),
                                      Report("eth1", "239.1.1.6", "", 900, 20, Noon)}));
    struct Case {
        size_t line;
        QString text;
        RowHealth health;
    } cases[] = {
        {1, "receiving", RowHealth::Receiving},
        {2, "silent", RowHealth::Silent},
        {3, "no traffic", RowHealth::NeverReceived},
        {4, "missing since 2026-12-24 09:59:00", RowHealth::Missing},
        {5, "refused: \"feed\" is not a group address", RowHealth::Refused},
        {6, "loss 2.5 %", RowHealth::Loss},
    };
    QSet<QString> tints;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(state(c.line), c.text);
        EXPECT_EQ(state(c.line, TRowHealthModel::HealthRole).toInt(), static_cast<int>(c.health));
        // Not colour alone: an icon and the word.
        const QModelIndex cell = [&] {
            for (int r = 0; r < grid->model()->rowCount(); ++r)
                if (grid->model()->index(r, 0).data().toString() == QString::number(c.line))
                    return grid->model()->index(r, TMembershipModelState);
            return QModelIndex();
        }();
        EXPECT_FALSE(cell.data(Qt::DecorationRole).value<QIcon>().isNull());
        tints << cell.siblingAtColumn(0).data(Qt::BackgroundRole).value<QColor>().name();
    }
    // Receiving, the warnings and the failures each have their tint.
    EXPECT_EQ(tints.size(), 3);
    // On a dark palette the tints stay dark, so that its light text still reads on them.
    {
        const QPalette light = QApplication::palette();
        QPalette dark = light;
        dark.setColor(QPalette::Base, QColor(30, 30, 30));
        dark.setColor(QPalette::Text, QColor(230, 230, 230));
        QApplication::setPalette(dark);
        for (int r = 0; r < grid->model()->rowCount(); ++r) {
            const QColor tint = grid->model()->index(r, 0).data(Qt::BackgroundRole).value<QColor>();
            EXPECT_LT(tint.lightnessF(), 0.35) << tint.name().toStdString();
            EXPECT_NE(tint, dark.color(QPalette::Base));
        }
        QApplication::setPalette(light);
    }
    const TfrmMemberships::HealthSummary summary = window.Summary();
    EXPECT_EQ(AttentionText(summary.counts), "1 loss \u00b7 1 silent \u00b7 1 no traffic \u00b7 1 missing \u00b7 1 refused");
    EXPECT_EQ(summary.silent, (std::vector<std::string>{"239.1.1.2"}));
    EXPECT_EQ(summary.missing, (std::vector<std::string>{"239.1.1.4"}));

    // The filter, as typed; the count says how many rows it shows.
    auto *filterField = window.findChild<QLineEdit *>("edFilter");
    auto *count = window.findChild<QLabel *>("lblRowCount");
    ASSERT_NE(filterField, nullptr);
    ASSERT_NE(count, nullptr);
    const auto shown = [&] {
        QStringList lines;
        for (int r = 0; r < grid->model()->rowCount(); ++r)
            lines << grid->model()->index(r, 0).data().toString();
        return lines;
    };
    EXPECT_EQ(count->text(), "6 rows");
    const struct {
        QString typed;
        QStringList lines;
    } filters[] = {
        {"silent", {"2"}},
        {"SILENT", {"2"}},
        {"239.1.1", {"1", "2", "3", "4", "6"}},
        {"market", {"1"}},
        {"eth1", {"6"}},
        {"eth0 traffic", {"3"}},
        {"refused", {"5"}},
        {"no such row", {}},
        {"", {"1", "2", "3", "4", "5", "6"}},
    };
    for (const auto &f : filters) {
        SCOPED_TRACE(f.typed.toStdString());
        filterField->clear();
        QTest::keyClicks(filterField, f.typed);
        EXPECT_EQ(shown(), f.lines);
    }
    QTest::keyClicks(filterField, "239");
    EXPECT_EQ(count->text(), "6 rows \u00b7 5 shown");
    filterField->clear();

    // Only what needs attention, as the status bar's count asks for; a row
    // that starts receiving leaves it with the next report.
    window.ShowAttentionOnly(true);
    EXPECT_EQ(shown(), (QStringList{"2", "3", "4", "5", "6"}));
    window.Traffic()->SetTraffic(State::Running,
                                 Map({Report("eth0", "239.1.1.1", "", 500, 10, Noon - 2 * Second),
                                      Report("eth0", "239.1.1.2", "", 71, 1, Noon),
                                      Report("eth1", "239.1.1.6", "", 900, 20, Noon)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown() == QStringList{"3", "4", "5", "6"}; }, 3000))
        << shown().join(' ').toStdString();
    window.ShowAttentionOnly(false);
    EXPECT_EQ(shown().size(), 6);
}

// 65,536 rows: typing narrows the rows shown letter by letter, deleting
// widens them again, and every shown row holds what was typed. (How long
// a keystroke takes is measured by the memberships window's benchmark.)
TEST_F(MembershipsAtNoon, FilterAt65536RowsMatchesAsYouType)
{
    std::vector<MembershipRow> rows;
    for (size_t i = 0; i < 65536; ++i) {
        rows.push_back(Row(i + 1, "239.20." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                           i % 3 ? "eth0" : "eth1"));
        rows.back().label = "feed " + std::to_string(i % 7);
    }
    window.SetRows(rows);
    auto *filterField = window.findChild<QLineEdit *>("edFilter");
    ASSERT_NE(filterField, nullptr);
    const auto expected = [&](const std::string &a, const std::string &b) {
        int n = 0;
        for (const MembershipRow &row : rows)
            n += (row.group + '\n' + row.label + '\n' + row.interface).find(a) != std::string::npos
                && (b.empty() || (row.group + '\n' + row.label + '\n' + row.interface).find(b) != std::string::npos);
        return n;
    };
    const QString typed = "239.20.17";
    for (int i = 1; i <= typed.size(); ++i) {
        QTest::keyClick(filterField, typed[i - 1].toLatin1());
        ASSERT_EQ(grid->model()->rowCount(), expected(typed.left(i).toStdString(), "")) << typed.left(i).toStdString();
    }
    EXPECT_EQ(grid->model()->rowCount(), 256 + 2560) << "239.20.17.x and 239.20.170-179.x";
    for (int r = 0; r < grid->model()->rowCount(); ++r)
        ASSERT_TRUE(grid->model()->index(r, TMembershipModelGroup).data().toString().contains("239.20.17"));
    // Words match each on its own, in any field.
    QTest::keyClicks(filterField, " eth1");
    EXPECT_EQ(grid->model()->rowCount(), expected("239.20.17", "eth1"));
    EXPECT_LT(grid->model()->rowCount(), 2816);
    filterField->setCursorPosition(filterField->text().size());
    for (int i = 0; i < 6; ++i)
        QTest::keyClick(filterField, Qt::Key_Backspace);
    EXPECT_EQ(filterField->text(), "239.20.1");
    EXPECT_EQ(grid->model()->rowCount(), expected("239.20.1", ""));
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
        {State::NeedsPermission, base + TTrafficColumns::Count, "\u2014", "sudo usermod -aG velmora USER"},
        {State::Running, base + TTrafficColumns::Count, "0", ""},
        {State::Failed, base, "", ""},
        {State::NeedsPermission, base + TTrafficColumns::Count, "\u2014", "sudo usermod -aG velmora USER"},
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
    // Starts too narrow for the columns, so that there is something to widen. Pending events are
    // processed after each change, since a resize and the layout it causes may take effect only in
    // the event loop.
    window.resize(300, 400);
    QCoreApplication::processEvents();
    window.Traffic()->SetTraffic(State::Running, {});
    QCoreApplication::processEvents();
    ASSERT_EQ(grid->model()->columnCount(), 8 + TTrafficColumns::Count);
    // Every column shows, or the window takes the screen's whole width.
    const int room = window.screen()->availableGeometry().width() - (window.frameGeometry().width() - window.width());
    EXPECT_GT(window.width(), 300);
    // Two outcomes are right, depending on the screen: no scroll range is left, or the window
    // fills the room that its frame leaves on the screen.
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
    EXPECT_EQ(fields.mid(8, 2), (QStringList{"10", "2.0 pkt/s \u00b7 0.02 Mbit/s"}));
    EXPECT_EQ(fields[11], "192.0.2.1");
}

TEST_F(MembershipsTraffic, StreamColumnsShowLossJitterAndContinuityErrors)
{
    // The rows' health is judged at the time of the reports.
    window.SetClock([] { return Noon; });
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
        streams[*observe::KeyOf(r.interface, r.group, r.source)] = r;
    TrafficMap traffic;
    for (int i = 1; i <= 4; ++i) {
        const std::string group = "239.1.1." + std::to_string(i);
        traffic[*observe::KeyOf("eth0", group, "")] = Report("eth0", group, "", 100, 1, Noon);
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
        // A loss that rose in the last 10 s is the row's health too.
        const QModelIndex state = grid->model()->index(int(r.line) - 1, TMembershipModelState);
        EXPECT_EQ(state.data(TRowHealthModel::HealthRole).toInt(),
                  static_cast<int>(r.marked ? RowHealth::Loss : RowHealth::Receiving));
        EXPECT_EQ(state.data().toString(), r.marked ? "loss 0.4 %" : "receiving");
    }
    EXPECT_EQ(grid->model()->headerData(FirstColumn() + TTrafficColumns::Loss, Qt::Horizontal).toString(), "Loss (%)");
    // Sorted by loss: the rows without RTP last, as numbers.
    grid->sortByColumn(FirstColumn() + TTrafficColumns::Loss, Qt::DescendingOrder);
    EXPECT_EQ(Column(TTrafficColumns::Loss).mid(0, 2), (QStringList{"0.37", "0.00"}));
    // The mark goes 10 s after the last rise; a new rise sets it again.
    window.Traffic()->SetTraffic(State::Running, traffic);
    window.Traffic()->SetStreams(streams, Noon + TTrafficColumns::RecentLossNs + 1);
    EXPECT_FALSE(Cell(1, TTrafficColumns::Loss, Qt::ToolTipRole).contains("lost"));
    streams[*observe::KeyOf("eth0", "239.1.1.1", "")].lost = 40;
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
    // The rows without traffic say "no traffic"; a lost membership sorts before them.
    rows[4].state = "missing since 2026-12-24 09:00:00";
    rows[4].base = RowHealth::Missing;
    window.SetRows(rows);
    EXPECT_EQ(lines().first(), "5");
}

// The sort keeps the order shown before among equal keys, as a sort proxy
// does, keeps the selection and the current cell on their rows, and leaves
// the rows where they are when the order does not change.
TEST_F(MembershipsTraffic, SortIsStableAndKeepsTheSelectionOnItsRows)
{
    // Groups and interfaces repeat across the rows, so both sorts below meet equal keys. Without
    // ties the test could not tell a stable sort from an unstable one.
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
    // Set up after the first two sorts, so that it counts only the layout changes from here on.
    QSignalSpy layouts(grid->model(), &QAbstractItemModel::layoutChanged);
    grid->sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(layouts.size(), 1);
    EXPECT_EQ(window.SelectedText().section('\t', 0, 1), "3\t239.1.1.2");
    EXPECT_EQ(grid->currentIndex().row(), 3);
    EXPECT_EQ(grid->currentIndex().column(), 3);
    // Sorted already: no new layout.
    window.SetRows({Row(1, "239.1.1.2", "eth1"), Row(2, "239.1.1.1", "eth0"), Row(3, "239.1.1.2", "eth0"),
                    Row(4, "ff02::1:3", "eth0"), Row(5, "239.1.1.1", "eth1"), Row(6, "239.1.1.10", "eth0")});
    // Same rows, same column, same order: the count of layout changes must still be 1 afterwards.
    grid->sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(layouts.size(), 1);
    // New rows are sorted as they come.
    window.SetRows({Row(1, "239.1.1.2", "eth1"), Row(2, "239.1.1.1", "eth0")});
    // Descending order by line is still in force, so the two rows come out as 2, 1 without a new
    // call to sort.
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
    // The fifth value is the query interval in seconds. It is 125 for IPv4 and 0 for IPv6, and
    // with 0 the expected line leaves out the "every" part.
    observe::QuerierReport v4{"eth0", AF_INET, "192.0.2.2", "IGMPv3", 125, Noon};
    observe::QuerierReport v6{"eth0", AF_INET6, "fe80::2", "MLDv2", 0, Noon};
    const std::string when = QDateTime::fromMSecsSinceEpoch(Noon / 1'000'000).toString("yyyy-MM-dd hh:mm:ss").toStdString();
    EXPECT_EQ(QuerierLines(State::NeedsPermission, {{{"eth0", AF_INET}, v4}}, {}), "");
    EXPECT_EQ(QuerierLines(State::Running, {}, {}), "No querier seen yet");
    // For a missing querier the line keeps only the duration out of the longer message, so the
    // advice after the colon does not show. The seen queriers come before the missing ones.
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
                  verdict ? "No traffic reaches this host for 192.0.2.7@232.1.1.1: the network sends nothing here. "
                            "Most likely the sender is quiet, or a switch or router on the way does not forward the "
                            "group."
                          : "Traffic for 192.0.2.7@232.1.1.1 is delivered to a socket: every check passed.");
        // Long lines wrap to the box's width.
        EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }
}

TEST_F(MembershipsTraffic, DiagnoseActsOnTheCurrentRowsGroupAsAListLine)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0"), Row(2, "232.1.1.1", "eth0", "192.0.2.7")});
    std::vector<std::string> asked;
    // Replaces the window's own handler with a recorder, so no real checks are started.
    window.diagnose = [&](const std::string &group) { asked.push_back(group); };
    QAction *action = window.findChild<QAction *>("actDiagnose");
    ASSERT_NE(action, nullptr);
    // In the row's context menu, and on a key.
    EXPECT_TRUE(grid->actions().contains(action));
    EXPECT_FALSE(action->shortcut().isEmpty());
    action->trigger(); // no current row: nothing asked
    // Column 3 is neither the group nor the source, so the whole row counts and not the cell that
    // happens to be current.
    grid->setCurrentIndex(grid->model()->index(1, 3));
    action->trigger();
    grid->setCurrentIndex(grid->model()->index(0, 0));
    // A key sequence reaches a shortcut only in the active window, so the test waits for
    // activation and gives the grid the focus before it presses the key.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    grid->setFocus();
    QTest::keySequence(grid, action->shortcut());
    // Exactly two entries: the trigger without a current row added none. The source-specific row
    // is passed on as source@group, the form a group list uses.
    EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.7@232.1.1.1", "239.1.1.1"}));
}

// Sorted another way, the action still takes the current row's own
// addresses; a refused line goes as it stands.
TEST_F(MembershipsTraffic, DiagnoseTakesTheSortedRowsOwnGroup)
{
    window.SetRows({Row(1, "239.1.1.1", "eth0"), Row(2, "232.1.1.1", "eth0", "192.0.2.7"),
                    Row(3, "feed", "", "", "refused: not a group", RowHealth::Refused)});
    std::vector<std::string> asked;
    window.diagnose = [&](const std::string &group) { asked.push_back(group); };
    grid->sortByColumn(1, Qt::DescendingOrder); // by group: the refused line, then the addresses downwards
    for (int row = 0; row < 3; ++row) {
        grid->setCurrentIndex(grid->model()->index(row, 0));
        window.actDiagnoseExecute();
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"feed", "239.1.1.1", "192.0.2.7@232.1.1.1"}));
}

// A stand-in for the helper: a script that writes the given report lines,
// then waits for its input to end as the helper does (or ends, as the
// helper does after saying it needs permission).
std::vector<std::string> FakeHelper(const TempDir &dir, const std::vector<std::string> &lines, bool wait = true)
{
    const std::string path = dir.File("fake-helper.txt");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a helper can be started on it.
    std::ofstream(path) << [&] {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return text;
    }();
    // For sh -c the argument after the script becomes $0, so the path needs no quoting inside the
    // script text. The second cat reads until its input is closed, which keeps the process alive
    // for as long as the window holds its end open.
    return {"/bin/sh", "-c", wait ? "cat \"$0\"; cat >/dev/null" : "cat \"$0\"", path};
}

class WindowObserverTest : public WindowFixture {};

// Takes CAP_NET_RAW out of the calling thread's effective set (and so out of
// the threads it starts) while it lives; the programs it starts still get it.
struct NetRawDropped {
    NetRawDropped()
    {
        // The state is read first, since capset writes all the sets at once and the untouched ones
        // have to be passed back as they were. If this call fails, `done` stays false and nothing
        // is changed.
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct less[2] = {saved[0], saved[1]};
        // Only the effective set loses the bit. It stays in the permitted set, and without that
        // the destructor could not raise it again.
        less[0].effective &= ~(1u << CAP_NET_RAW);
        done = ::syscall(SYS_capset, &header, less) == 0;
    }
    ~NetRawDropped()
    {
        // Restores only what was really dropped; after a failed capget `saved` would still be all
        // zeros and would take every capability away.
        if (done)
            ::syscall(SYS_capset, &header, saved);
    }
    // A copy would restore the capabilities when it ends, while the original is still meant to
    // hold them down.
    NetRawDropped(const NetRawDropped &) = delete;
    NetRawDropped &operator=(const NetRawDropped &) = delete;

    // Process id 0 means the calling thread. Version 3 splits each set over two 32-bit words,
    // hence the arrays of two; CAP_NET_RAW lies in the first word.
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

// The helper reports one group receiving and one silent for a minute; the
// third never had traffic. The status bar counts the two, a click on the
// count shows only their rows, and the desktop hears of the silent group
// once, however often the window looks again.
TEST_F(WindowObserverTest, StatusBarCountsWhatNeedsAttentionAndTheDesktopHearsOnce)
{
    const int64_t now = WallClockNs();
    observeCommand = FakeHelper(dir, {"ready", observe::FormatTraffic(Report("eth0", "239.7.0.1", "", 77, 3, now)),
                                      observe::FormatTraffic(Report("eth0", "239.7.0.2", "", 5, 0, now - 60 * Second)),
                                      "tick\t1"});
    appSettings.multicast.groups = {"239.7.0.1", "239.7.0.2", "239.7.0.3"};
    CreateWindows();
    auto *attention = Child<QPushButton>(frmMain, "btnAttention");
    ASSERT_TRUE(ProcessUntil([&] { return frmMain->Observer().Client().Ticks() == 1; }, 20000));
    ASSERT_TRUE(ProcessUntil([&] { return attention->text() == "1 silent \u00b7 1 no traffic"; }))
        << attention->text().toStdString();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Silent: 239.7.0.2.");
    attention->click();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    auto *grid = Child<QTableView>(window, "gridMemberships");
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(ProcessUntil([&] { return grid->model()->rowCount() == 2; })) << grid->model()->rowCount();
    QStringList groups;
    for (int r = 0; r < grid->model()->rowCount(); ++r)
        groups << grid->model()->index(r, 1).data().toString() + " " + grid->model()->index(r, 3).data().toString();
    EXPECT_EQ(groups, (QStringList{"239.7.0.2 silent", "239.7.0.3 no traffic"}));
    EXPECT_EQ(Child<QLabel>(window, "lblRowCount")->text(), "3 rows \u00b7 2 shown");
    // The window's refreshes look at every row again: still silent is no news.
    window->refresh();
    ProcessUntil([&] { return notices.size() > 1; }, 500);
    EXPECT_EQ(notices.size(), 1u);
}

// With the notices off, none goes out.
TEST_F(WindowObserverTest, NoNoticeWhenTheSettingIsOff)
{
    const int64_t now = WallClockNs();
    observeCommand = FakeHelper(dir, {"ready", observe::FormatTraffic(Report("eth0", "239.7.0.2", "", 5, 0, now - 60 * Second)),
                                      "tick\t1"});
    appSettings.multicast.groups = {"239.7.0.2"};
    appSettings.frmMain.Notifications = false;
    Settings stored = appSettings;
    stored.Write(dir.File("velmora.json"));
    CreateWindows();
    auto *attention = Child<QPushButton>(frmMain, "btnAttention");
    ASSERT_TRUE(ProcessUntil([&] { return attention->text() == "1 silent"; })) << attention->text().toStdString();
    EXPECT_TRUE(notices.empty());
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
    observer.OnJoined(PlanJoin(groups), {"eth0"});
    EXPECT_EQ(observer.Client().GetState(), State::Running);
    EXPECT_TRUE(observer.Client().WantsWrite()) << "about 1 MB cannot fit into the socket";
    WriteFile(go, "");
    ASSERT_TRUE(ProcessUntil([&] { return observer.Client().Ticks() == 1; }, 60000));
    EXPECT_FALSE(observer.Client().WantsWrite());
    const std::string text = ReadFile(got);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65538);
    EXPECT_NE(text.find("group\t65536\t4\t239.8.255.255\t1\t\t\ninterface\teth0\napply\n"), std::string::npos);
}

TEST_F(WindowObserverTest, QuietCloseEndsTheHelperWithoutCallingItAFailure)
{
    observeCommand = FakeHelper(dir, {"ready", "tick\t1"});
    appSettings.multicast.groups = {"239.7.0.1"};
    CreateWindows();
    frmMain->show();
    ASSERT_TRUE(ProcessUntil([&] { return frmMain->Observer().Client().Ticks() == 1; }, 20000));
    // Makes sure that something was joined, as the check for no memberships after the close would
    // otherwise pass without meaning anything.
    ASSERT_FALSE(api.memberships.empty());
    // Kept from before the close, for the check on the process at the end.
    const pid_t helper = frmMain->Observer().Client().ProcessId();
    ASSERT_GT(helper, 0);

    frmMain->CloseQuietly();
    EXPECT_TRUE(api.memberships.empty()) << "the groups are left at once";
    // The helper was told to end: its input is closed, and it goes by itself.
    ASSERT_TRUE(ProcessUntil([&] { return frmMain->Observer().Client().Descriptor() < 0; }, 20000));
    // Stopped and not Ended: the window closed the connection itself, so the end of the helper is
    // expected and leaves neither a detail text nor a line in the log.
    EXPECT_EQ(frmMain->Observer().Client().GetState(), State::Stopped);
    EXPECT_EQ(frmMain->Observer().Client().Detail(), "");
    EXPECT_FALSE(ViewText().contains("Traffic and querier watch")) << ViewText().toStdString();
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but was not waited for still does, so a failure here shows both.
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
        {"helper says so", FakeHelper(dir, {"needs-permission\tno CAP_NET_RAW"}, false), "\u2014",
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
        // The bar above the table says how to give the permission, and copies the command.
        auto *bar = Child<QWidget>(window, "pnlPermission");
        EXPECT_EQ(bar->isVisible(), c.packets == "\u2014");
        if (bar->isVisible()) {
            Child<QPushButton>(window, "btnCopyCommand")->click();
            EXPECT_EQ(QApplication::clipboard()->text(), CObserveClient::PermissionCommand);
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
        const auto found = client.Traffic().find(*observe::KeyOf(TestNetwork::JoinerDevice, group, ""));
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
