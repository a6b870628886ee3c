// Every window at the desktop's font and at a large one: each label, button
// and check box gets the room its text needs, inside its window, without
// overlapping its neighbours. Run once per scale factor (see CMakeLists.txt).
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QTabWidget>

namespace {

class LayoutTest : public WindowFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        original = QApplication::font();
        if (GetParam() > 0) {
            QFont large = original;
            large.setPointSize(GetParam());
            QApplication::setFont(large);
        }
        CreateWindows();
    }

    void TearDown() override
    {
        WindowFixture::TearDown();
        QApplication::setFont(original);
    }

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
        QApplication::processEvents();
        const QRect inside = window->rect();
        std::vector<QWidget *> controls;
        for (QWidget *widget : window->findChildren<QWidget *>()) {
            if (!widget->isVisible() || Text(widget).isEmpty() || widget->window() != window)
                continue;
            controls.push_back(widget);
            const std::string name = widget->objectName().toStdString() + " \"" + Text(widget).toStdString() + "\"";
            SCOPED_TRACE(name);
            SCOPED_TRACE(::testing::Message() << "at " << widget->geometry().x() << "," << widget->geometry().y()
                                              << " " << widget->width() << "x" << widget->height() << ", window "
                                              << window->width() << "x" << window->height());
            const QSize needed = widget->sizeHint();
            EXPECT_GE(widget->width(), needed.width());
            EXPECT_GE(widget->height(), needed.height());
            if (qobject_cast<QLabel *>(widget)) {
                QString plain = Text(widget);
                plain.remove('&');
                EXPECT_LE(widget->fontMetrics().horizontalAdvance(plain), widget->contentsRect().width());
                EXPECT_LE(widget->fontMetrics().height(), widget->contentsRect().height());
            }
            const QRect placed(widget->mapTo(window, QPoint(0, 0)), widget->size());
            EXPECT_TRUE(inside.contains(placed)) << "cut by the window's edge";
            if (QWidget *parent = widget->parentWidget()) {
                EXPECT_TRUE(parent->rect().contains(widget->geometry())) << "cut by its parent";
            }
        }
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
    auto *pages = Child<QTabWidget>(frmSettings, "pages");
    for (int page = 0; page < pages->count(); ++page) {
        SCOPED_TRACE(pages->tabText(page).toStdString());
        pages->setCurrentIndex(page);
        CheckWindow(frmSettings);
    }
}

TEST_P(LayoutTest, MainWindowKeepsItsWidthRange)
{
    frmMain->show();
    QApplication::processEvents();
    EXPECT_GE(frmMain->width(), 292);
    EXPECT_LE(frmMain->width(), 300);
    EXPECT_EQ(frmMain->maximumWidth(), 300);
}

TEST_P(LayoutTest, DialogsAreNeverSmallerThanDesigned)
{
    EXPECT_GE(frmSettings->width(), 341);
    EXPECT_GE(frmSettings->height(), 251);
    EXPECT_GE(frmAbout->width(), 298);
    EXPECT_GE(frmAbout->height(), 213);
}

// 0: the desktop's own font; 13: a 13 point desktop font.
INSTANTIATE_TEST_SUITE_P(Fonts, LayoutTest, ::testing::Values(0, 13),
                         [](const auto &info) { return info.param ? "Font13pt" : "DesktopFont"; });

} // namespace
