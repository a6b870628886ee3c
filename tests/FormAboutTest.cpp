/*
 * Tests the about box: its texts, the ways to close it, and its link by mouse, by keyboard and in
 * its colours. The box is modal, so tests that run it queue their actions with a zero timer before
 * exec, and the actions then run inside the box's own event loop. Opened links go to a UrlCatcher
 * instead of a browser.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "Application.h"
#include "FormAbout.h"

namespace {

// Stands in for the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // setUrlHandler finds this by its name as text, so it has to stay a slot called open that
    // takes a QUrl.
    void open(const QUrl &url) { opened << url; }
};

class FormAboutTest : public ::testing::Test {
protected:
    // The result of findChild is used unchecked, so the name must be that of an existing label.
    QString Text(const char *name) { return about.findChild<QLabel *>(name)->text(); }

    TfrmAbout about{QString(VELMORA_PROGRAM)};
};

TEST_F(FormAboutTest, ShowsNameVersionAndBuildTime)
{
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(Text("ProductName"), "Velmora");
    EXPECT_EQ(Text("lblVersion"), "0.0.1.0");
    // A day below ten has a blank in place of its first digit, so day 4 follows the month with two
    // blanks.
    const QRegularExpression shape("^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}, "
                                   "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$");
    EXPECT_TRUE(shape.match(Text("lblBuildTimestamp")).hasMatch()) << Text("lblBuildTimestamp").toStdString();
    EXPECT_EQ(Text("lblInfo1") + " " + Text("lblInfo2") + " " + Text("lblInfo3"),
              "Visit https://velmora.example.org/ for updates and documentation.");
}

TEST_F(FormAboutTest, FileWithoutVersionLeavesTheLabelEmpty)
{
    TfrmAbout plain{QString("/bin/sh")};
    EXPECT_EQ(plain.findChild<QLabel *>("lblVersion")->text(), "");
}

TEST_F(FormAboutTest, EveryWayOfClosingCloses)
{
    const std::function<void()> closers[] = {
        [&] { about.findChild<QPushButton *>("OKButton")->click(); },
        [&] { QTest::keyClick(&about, Qt::Key_Return); },
        [&] { QTest::keyClick(&about, Qt::Key_Escape); },
        [&] { about.close(); },
    };
    for (const auto &close : closers) {
        // The same box is run once per way of closing, so each round also shows that it can be
        // opened again.
        QTimer::singleShot(0, &about, close);
        about.exec();
        EXPECT_FALSE(about.isVisible());
    }
}

TEST_F(FormAboutTest, LinkGoesToTheDesktopAndTheBoxStaysOpen)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    bool stillOpen = false;
    QTimer::singleShot(0, &about, [&] {
        QTest::mouseClick(about.findChild<QLabel *>("lblInfo2"), Qt::LeftButton);
        // Read before the explicit close, because after exec returns the box is hidden in any
        // case.
        stillOpen = about.isVisible();
        about.close();
    });
    about.exec();
    // The handler is registered for the whole process and points to a local object, so it is
    // withdrawn before that object goes.
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl("https://velmora.example.org/")});
}

TEST_F(FormAboutTest, LinkIsReachedWithTabAndOpenedWithEnterOrSpace)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    std::vector<bool> reached;
    bool stillOpen = false;
    QTimer::singleShot(0, &about, [&] {
        QApplication::setActiveWindow(&about);
        auto *link = about.findChild<QLabel *>("lblInfo2");
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            // Each round starts at the button again, so every key is preceded by a fresh walk with
            // Tab. The walk is limited to four steps and cannot loop forever when the link is
            // unreachable.
            about.findChild<QPushButton *>("OKButton")->setFocus();
            // From the button, Tab goes round to the link.
            for (int i = 0; i < 4 && QApplication::focusWidget() != link; ++i)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached.push_back(QApplication::focusWidget() == link);
            QTest::keyClick(link, key);
        }
        stillOpen = about.isVisible();
        about.close();
    });
    about.exec();
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(reached, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(stillOpen) << "Enter on the link opens the link, not the OK button";
    EXPECT_EQ(catcher.opened.size(), 3);
}

TEST_F(FormAboutTest, LinkTakesThePalettesLinkColourAlsoWhenTheThemeChanges)
{
    // The palette belongs to the whole application, so it is kept here and put back for the tests
    // that follow.
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Link, QColor(0x8A, 0xB4, 0xF8));
    QApplication::setPalette(dark);
    {
        // Created after the dark palette is set, so this first part covers the colour taken at
        // construction.
        TfrmAbout box{QString(VELMORA_PROGRAM)};
        auto *link = box.findChild<QLabel *>("lblInfo2");
        EXPECT_EQ(link->palette().color(link->foregroundRole()), QColor(0x8A, 0xB4, 0xF8));
        EXPECT_TRUE(link->font().underline());
        EXPECT_EQ(box.findChild<QLabel *>("lblInfo1")->palette().color(QPalette::WindowText),
                  QColor(0xEE, 0xEE, 0xEE)) << "only the link takes the link colour";

        // The desktop switches its theme while the box exists.
        QApplication::setPalette(original);
        // Lets pending palette change events reach the label before its colour is read again.
        QApplication::processEvents();
        EXPECT_EQ(link->palette().color(link->foregroundRole()), original.color(QPalette::Link));
    }
    QApplication::setPalette(original);
}

} // namespace

#include "FormAboutTest.moc"
