// The memberships window with 20,000 rows, and with the 65,536 of one /16
// range: filling it, a refresh, a sort and a repaint, against a
// QTableWidget holding the same cells.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>

#include "BenchUtil.h"
#include "FormMemberships.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<MembershipRow> Rows(size_t count, bool missing)
{
    std::vector<MembershipRow> rows;
    for (size_t i = 0; i < count; ++i)
        rows.push_back({i + 1, "239.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "eth0",
                        missing && i % 10 == 0 ? "missing since 2026-12-23 10:00:00" : "joined", "V3", "IPv4",
                        i % 2 ? "192.0.2.9" : "", "feed " + std::to_string(i % 7)});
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

void Fill(QTableWidget &table, const std::vector<MembershipRow> &rows)
{
    table.setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const MembershipRow &row = rows[static_cast<size_t>(r)];
        const std::string cells[] = {std::to_string(row.line), row.group, row.interface, row.state,
                                     row.version, row.family, row.source, row.label};
        for (int c = 0; c < 8; ++c)
            table.setItem(r, c, new QTableWidgetItem(QString::fromStdString(cells[c])));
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

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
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
    return 0;
}
