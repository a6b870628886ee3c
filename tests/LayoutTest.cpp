// Every window at the desktop's font and at a large one: each label, button
// and check box gets the room its text needs, inside its window, without
// overlapping its neighbours. Run once per scale factor (see CMakeLists.txt).
#include "WindowFixture.h"

#include "FormJoinReport.h"
#include "GroupLine.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>

namespace {

// The parameter is a point size for the application font, and 0 leaves the desktop's font as it
// is.
class LayoutTest : public WindowFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        // The font belongs to the whole application, so it is kept here to be restored after the
        // test.
        original = QApplication::font();
        if (GetParam() > 0) {
            QFont large = original;
            large.setPointSize(GetParam());
            QApplication::setFont(large);
        }
        // Comes after the font is set, so that the windows are built and measured with it.
        CreateWindows();
    }

    void TearDown() override
    {
        WindowFixture::TearDown();
        // Without this the large font would stay for later tests, whose parameter 0 would then no
        // longer mean the desktop's font.
        QApplication::setFont(original);
    }

    // An empty result marks a widget that is not checked, such as an edit field or a button
    // without text. Check boxes are buttons to Qt and need no case of their own.
    static QString Text(const QWidget *widget)
    {
        if (const auto *label = qobject_cast<const QLabel *>(widget))
            return label->text();
        if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
            return button->text();
        return {};
    }

    // Shows `window` and checks every text control in it.
    static void CheckWindow(QWidget *window)
    {
        SCOPED_TRACE(window->objectName().toStdString());
        window->show();
        // The layout is applied while events are processed; sizes read before that could be out of
        // date.
        QApplication::processEvents();
        const QRect inside = window->rect();
        std::vector<QWidget *> controls;
        // The search goes through all levels and also finds separate windows that have this one as
        // their parent, so widget->window() is compared to leave those out. Controls on a tab page
        // that is not current are not visible and are skipped.
        for (QWidget *widget : window->findChildren<QWidget *>()) {
            if (!widget->isVisible() || Text(widget).isEmpty() || widget->window() != window)
                continue;
            controls.push_back(widget);
            const std::string name = widget->objectName().toStdString() + " \"" + Text(widget).toStdString() + "\"";
            SCOPED_TRACE(name);
            SCOPED_TRACE(::testing::Message() << "at " << widget->geometry().x() << "," << widget->geometry().y()
                                              << " " << widget->width() << "x" << widget->height() << ", window "
                                              << window->width() << "x" << window->height());
            // The size the widget asks for with its present text and font.
            const QSize needed = widget->sizeHint();
            EXPECT_GE(widget->width(), needed.width());
            EXPECT_GE(widget->height(), needed.height());
            if (qobject_cast<QLabel *>(widget)) {
                QString plain = Text(widget);
                // An ampersand marks the shortcut letter and is not drawn, so it must not count
                // towards the width.
                plain.remove('&');
                EXPECT_LE(widget->fontMetrics().horizontalAdvance(plain), widget->contentsRect().width());
                EXPECT_LE(widget->fontMetrics().height(), widget->contentsRect().height());
            }
            // A widget's geometry is relative to its parent, so it is converted to the window's
            // coordinates before it is compared with the window.
            const QRect placed(widget->mapTo(window, QPoint(0, 0)), widget->size());
            EXPECT_TRUE(inside.contains(placed)) << "cut by the window's edge";
            // Qt clips a child to its parent, so a control can lie inside the window and still be
            // cut by a smaller container.
            if (QWidget *parent = widget->parentWidget()) {
                EXPECT_TRUE(parent->rect().contains(widget->geometry())) << "cut by its parent";
            }
        }
        // Compares each pair once, in window coordinates, as the two may have different parents.
        // Controls that only touch do not overlap: one that covers x 0 to 9 and one that starts at
        // 10 pass.
        for (size_t i = 0; i < controls.size(); ++i)
            for (size_t j = i + 1; j < controls.size(); ++j) {
                const QRect a(controls[i]->mapTo(window, QPoint(0, 0)), controls[i]->size());
                const QRect b(controls[j]->mapTo(window, QPoint(0, 0)), controls[j]->size());
                EXPECT_FALSE(a.intersects(b)) << controls[i]->objectName().toStdString() << " overlaps "
                                              << controls[j]->objectName().toStdString();
            }
        window->hide();
    }

    QFont original;
};

TEST_P(LayoutTest, EveryTextFitsInEveryWindow)
{
    CheckWindow(frmMain);
    CheckWindow(frmAbout);
    CheckWindow(frmLog);
    frmSettings->settings = &appSettings;
    // Only the current page is visible, so each page is made current in turn and the whole window
    // is checked again.
    auto *pages = Child<QTabWidget>(frmSettings, "pages");
    for (int page = 0; page < pages->count(); ++page) {
        SCOPED_TRACE(pages->tabText(page).toStdString());
        pages->setCurrentIndex(page);
        CheckWindow(frmSettings);
    }
}

TEST_P(LayoutTest, MainWindowWidthGrowsWithTheFontAndHasNoMaximum)
{
    frmMain->show();
    QApplication::processEvents();
    // The designed width of 292 belongs to a font 11 pixels high and grows in proportion: 22
    // pixels give a factor of 2 and at least 584. A smaller font counts as 1, so the width never
    // falls below the design.
    const double fontScale = std::max(1.0, QFontInfo(frmMain->font()).pixelSize() / 11.0);
    EXPECT_GE(frmMain->minimumWidth(), static_cast<int>(292 * fontScale));
    EXPECT_EQ(frmMain->maximumWidth(), QWIDGETSIZE_MAX) << "the user may widen it";
    frmMain->resize(frmMain->minimumWidth() + 400, frmMain->height());
    EXPECT_EQ(frmMain->width(), frmMain->minimumWidth() + 400);

    // At the narrowest, a 40-character line shows whole.
    frmMain->resize(frmMain->minimumSize());
    auto *groups = Child<QPlainTextEdit>(frmMain, "memoGroups");
    groups->setPlainText("10.57.0.9@232.1.1.1 market data feed 001\n239.255.255.250 and a label of 24");
    QApplication::processEvents();
    // A scroll range of 0 means that no line is wider than the visible area.
    EXPECT_EQ(groups->horizontalScrollBar()->maximum(), 0) << "width " << frmMain->width();
}

TEST_P(LayoutTest, StoredWidthLoadsWithinTheLimits)
{
    struct Case {
        int stored;
        bool kept; // else the minimum
    };
    // 900 is meant to lie above the minimum at both fonts and is kept. 100 lies below 292, the
    // least the minimum can be, so the window opens at its minimum.
    for (const Case c : {Case{900, true}, Case{100, false}}) {
        SCOPED_TRACE(c.stored);
        // The stored width is applied to new windows, so the old ones go first and the new ones
        // are created after the file is written.
        DestroyWindows();
        Settings stored;
        stored.frmMain.AppWidth = c.stored;
        ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
        CreateWindows();
        frmMain->show();
        QApplication::processEvents();
        EXPECT_EQ(frmMain->width(), c.kept ? c.stored : frmMain->minimumWidth());
    }
}

TEST_P(LayoutTest, JoinReportOfManyLinesFitsASmallScreen)
{
    // A 1366x768 screen with a panel, in the window's own pixels.
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    // Sizes in Qt are divided by the scale factor: at 2 the usable area of 1366x736 becomes
    // 683x368, so the report has to fit into fewer units.
    availableGeometry = QRect(0, 0, static_cast<int>(1366 / ratio), static_cast<int>((768 - 32) / ratio));
    DestroyWindows();
    Settings stored;
    // Removes the default groups, so that the list has exactly the 16 lines written below.
    stored.multicast.groups.clear();
    for (int i = 1; i <= 15; ++i)
        stored.multicast.groups.push_back("not-a-group-" + std::to_string(i) + " with a label");
    // The one valid line, which the summary counts in its total of 16 but not among the 15
    // refused.
    stored.multicast.groups.push_back("239.1.1.1");
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    CreateWindows();
    frmMain->show();
    // Calls the click handler directly; the report it opens is then looked up among the main
    // window's children.
    frmMain->btnUpdateClick();
    auto *report = frmMain->findChild<TfrmJoinReport *>("frmJoinReport");
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(report->isVisible());
    QApplication::processEvents();
    EXPECT_EQ(Child<QLabel>(report, "lblSummary")->text(), "15 of 16 lines were not joined");
    // The frame includes the title bar and borders, which also have to fit on the screen.
    const QRect placed = report->frameGeometry();
    EXPECT_TRUE(availableGeometry.contains(placed))
        << placed.width() << "x" << placed.height() << " at " << placed.x() << "," << placed.y() << " on "
        << availableGeometry.width() << "x" << availableGeometry.height();
    auto *details = Child<QPlainTextEdit>(report, "memoDetails");
    // Each refused line is a paragraph of its own, so the number of blocks is the number of lines
    // reported.
    EXPECT_EQ(details->document()->blockCount(), 15) << "every refused line, none cut";
    for (QLabel *label : report->findChildren<QLabel *>())
        EXPECT_FALSE(label->isVisible() && label->geometry().bottom() > report->height()) << label->objectName().toStdString();
    // The forms a line may take are said once in the whole box.
    QString all = details->toPlainText();
    // Joins the texts of the labels to the details, since the explanation may stand in either.
    for (QLabel *label : report->findChildren<QLabel *>())
        all += label->text();
    // Zero would mean that the explanation is missing, and 15 that it is repeated for each refused
    // line.
    EXPECT_EQ(all.count(QString::fromLatin1(GroupLineForms)), 1);
    report->close();
}

TEST_P(LayoutTest, DialogsAreNeverSmallerThanDesigned)
{
    // The designed sizes are lower limits, so a large font may make the dialogs bigger and the
    // test still holds.
    EXPECT_GE(frmSettings->width(), 341);
    EXPECT_GE(frmSettings->height(), 251);
    EXPECT_GE(frmAbout->width(), 298);
    EXPECT_GE(frmAbout->height(), 213);
}

// 0: the desktop's own font; 13: a 13 point desktop font.
INSTANTIATE_TEST_SUITE_P(Fonts, LayoutTest, ::testing::Values(0, 13),
                         [](const auto &info) { return info.param ? "Font13pt" : "DesktopFont"; });

} // namespace
