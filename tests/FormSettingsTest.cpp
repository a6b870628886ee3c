#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "FormSettings.h"

namespace {

class FormSettingsTest : public ::testing::Test {
protected:
    template <class T>
    T *Child(const char *name)
    {
        T *child = dialog.findChild<T *>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // Shows the dialog modally on `record`; `act` runs inside its loop.
    int Show(std::function<void()> act)
    {
        dialog.settings = &record;
        QTimer::singleShot(0, &dialog, [act] { act(); });
        return dialog.exec();
    }

    QString ShownLimit() { return Child<QComboBox>("cmbMaxUiLogLines")->currentText(); }

    TfrmSettings dialog;
    Settings record;
};

TEST_F(FormSettingsTest, ListShowsTheSmallestItemNotBelowTheStoredLimit)
{
    struct Case {
        uint32_t stored;
        const char *shown;
    };
    for (const Case c : {Case{5000, "5000"}, Case{300, "500"}, Case{20000, "10000"}, Case{0, "100"},
                         Case{100, "100"}, Case{4294967295u, "10000"}}) {
        SCOPED_TRACE(c.stored);
        record.Logging.MaxUiLogLines = c.stored;
        QString shown;
        Show([&] {
            shown = ShownLimit();
            Child<QPushButton>("btnApply")->click();
        });
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(record.Logging.MaxUiLogLines, c.stored) << "Apply without a pick keeps the stored limit";
    }
}

TEST_F(FormSettingsTest, PickedLimitIsStoredOnApplyOnly)
{
    for (const char *button : {"btnApply", "btnCancel"}) {
        SCOPED_TRACE(button);
        record.Logging.MaxUiLogLines = 5000;
        Show([&] {
            auto *list = Child<QComboBox>("cmbMaxUiLogLines");
            list->setCurrentIndex(1);
            emit list->activated(1);
            Child<QPushButton>(button)->click();
        });
        EXPECT_EQ(record.Logging.MaxUiLogLines, std::string(button) == "btnApply" ? 200u : 5000u);
    }
}

TEST_F(FormSettingsTest, EveryWayOfClosingWithoutApplyLeavesTheRecord)
{
    const std::function<void()> closers[] = {
        [&] { Child<QPushButton>("btnCancel")->click(); },
        [&] { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, Qt::Key_Escape); },
        [&] { dialog.close(); },
    };
    std::set<int> results;
    for (const auto &close : closers) {
        record.frmMain.AlwaysOnTop = false;
        const int result = Show([&] {
            Child<QCheckBox>("chbAlwaysOnTop")->click();
            Child<QCheckBox>("chbLogToFile")->click();
            close();
        });
        results.insert(result);
        EXPECT_FALSE(record.frmMain.AlwaysOnTop);
        EXPECT_FALSE(record.Logging.LogToFile);
        bool shownAgain = true;
        Show([&] {
            shownAgain = Child<QCheckBox>("chbAlwaysOnTop")->isChecked();
            dialog.close();
        });
        EXPECT_FALSE(shownAgain) << "the next show starts from the record again";
    }
    const int applied = Show([&] { Child<QPushButton>("btnApply")->click(); });
    results.insert(applied);
    EXPECT_EQ(results, std::set<int>{QDialog::Rejected}) << "the caller cannot tell the ways apart";
}

TEST_F(FormSettingsTest, ApplyWritesTheWholeWorkingCopy)
{
    record.frmMain.AppWidth = 296;
    record.Logging.Flush = true;
    record.multicast.groups = {"239.1.1.1", ""};
    Show([&] {
        Child<QCheckBox>("chbAlwaysOnTop")->click();
        Child<QCheckBox>("chbLogToFile")->click();
        // A change made elsewhere while the dialog is open is overwritten.
        record.multicast.groups.clear();
        Child<QPushButton>("btnApply")->click();
    });
    EXPECT_TRUE(record.frmMain.AlwaysOnTop);
    EXPECT_TRUE(record.Logging.LogToFile);
    EXPECT_EQ(record.frmMain.AppWidth, 296);
    EXPECT_TRUE(record.Logging.Flush);
    EXPECT_EQ(record.multicast.groups, (std::vector<std::string>{"239.1.1.1", ""}));
}

TEST_F(FormSettingsTest, ChangeMadeElsewhereShowsAtTheNextOpening)
{
    Show([&] { dialog.close(); });
    record.Logging.LogToFile = true;
    bool shown = false;
    Show([&] {
        shown = Child<QCheckBox>("chbLogToFile")->isChecked();
        dialog.close();
    });
    EXPECT_TRUE(shown);
}

TEST_F(FormSettingsTest, ActiveTabIsKeptBetweenShows)
{
    auto *pages = Child<QTabWidget>("pages");
    EXPECT_EQ(pages->currentWidget()->objectName(), "tsGeneral");
    Show([&] {
        pages->setCurrentIndex(1);
        dialog.close();
    });
    QString tab;
    Show([&] {
        tab = pages->currentWidget()->objectName();
        dialog.close();
    });
    EXPECT_EQ(tab, "tsLogging");
}

TEST_F(FormSettingsTest, EnterPressesNoButton)
{
    record.frmMain.AlwaysOnTop = false;
    bool stillOpen = false;
    Show([&] {
        Child<QCheckBox>("chbAlwaysOnTop")->click();
        QTest::keyClick(&dialog, Qt::Key_Return);
        stillOpen = dialog.isVisible();
        dialog.close();
    });
    EXPECT_TRUE(stillOpen);
    EXPECT_FALSE(record.frmMain.AlwaysOnTop);
}

} // namespace
