/*
 * Runs a settings dialog modally against a record owned by the fixture, then checks what the
 * dialog showed and what it left in the record. Each test hands Show a callback that finds
 * controls by object name, operates them and has to close the dialog, because exec() blocks until
 * then. One dialog serves all shows within a test, so the tests can check what is reloaded and
 * what is kept between shows. gtest builds a new fixture for each test, so nothing carries over
 * from one test to the next.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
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
        // findChild searches recursively, so controls nested inside the tab pages are found too.
        // EXPECT is used because ASSERT needs a function returning void.
        T *child = dialog.findChild<T *>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // Shows the dialog modally on `record`; `act` runs inside its loop.
    int Show(std::function<void()> act)
    {
        dialog.settings = &record;
        // The zero timer fires only once an event loop runs, and exec() on the next line starts
        // it, so the callback must be queued first. Callbacks may capture the test's locals by
        // reference because Show doesn't return before the dialog closes.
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
    // 300 lies between the items 200 and 500, so 500 is shown. 20000 and 4294967295 exceed the
    // largest item and fall back to 10000. The last case also catches a conversion to a signed
    // int, where the value would become -1 and select 100.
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
            // Changing the index from code doesn't emit activated, which Qt reserves for a choice
            // by the user, so the test emits it to imitate a real pick.
            emit list->activated(1);
            Child<QPushButton>(button)->click();
        });
        // Index 1 is the item 200, so Apply stores 200 and Cancel leaves 5000.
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
    // Collects the distinct results of exec(); a single element at the end means that they were
    // all equal.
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
        // Starts as true so that the check below passes only if the callback really read an
        // unchecked box.
        bool shownAgain = true;
        Show([&] {
            shownAgain = Child<QCheckBox>("chbAlwaysOnTop")->isChecked();
            dialog.close();
        });
        EXPECT_FALSE(shownAgain) << "the next show starts from the record again";
    }
    const int applied = Show([&] { Child<QPushButton>("btnApply")->click(); });
    results.insert(applied);
    // Apply also ends with Rejected, so a caller can't use the result of exec() to learn whether
    // settings were saved.
    EXPECT_EQ(results, std::set<int>{QDialog::Rejected}) << "the caller cannot tell the ways apart";
}

TEST_F(FormSettingsTest, ApplyWritesTheWholeWorkingCopy)
{
    // The callback doesn't touch the controls for these values, so they show that Apply carries
    // over fields nobody edited, including the empty group.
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
    // This first show loads the old value, so the second one proves that the record is read at
    // each opening and not just once.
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

TEST_F(FormSettingsTest, EnterAppliesFromAnyControl)
{
    for (const char *control : {"chbAlwaysOnTop", "pages"}) {
        SCOPED_TRACE(control);
        record.frmMain.AlwaysOnTop = false;
        bool closed = false;
        Show([&] {
            // Gives Enter a change to save; without it the record would look the same whether or
            // not Enter applied.
            Child<QCheckBox>("chbAlwaysOnTop")->click();
            QWidget *widget = Child<QWidget>(control);
            widget->setFocus();
            QTest::keyClick(widget, Qt::Key_Return);
            // Read before the fallback close, which only ends exec() when Enter didn't.
            closed = !dialog.isVisible();
            if (!closed)
                dialog.close();
        });
        EXPECT_TRUE(closed);
        EXPECT_TRUE(record.frmMain.AlwaysOnTop) << "Enter is Apply";
    }
}

TEST_F(FormSettingsTest, AccessKeysReachEveryControl)
{
    struct Case {
        Qt::Key key;
        const char *control; // that has the focus afterwards; none for a page
        int page;            // the page shown afterwards
    };
    // The order matters: a shortcut works only while its control is visible. O opens page 1 before
    // the keys for its controls, and G returns to page 0 before T.
    const Case cases[] = {
        {Qt::Key_O, nullptr, 1}, {Qt::Key_L, "chbLogToFile", 1}, {Qt::Key_V, "cmbMaxUiLogLines", 1},
        {Qt::Key_Z, "spnMaxFileSize", 1}, {Qt::Key_F, "edLogFile", 1}, {Qt::Key_G, nullptr, 0},
        {Qt::Key_T, "chbAlwaysOnTop", 0},
    };
    Show([&] {
        // Shortcuts and focusWidget() depend on the active window.
        QApplication::setActiveWindow(&dialog);
        auto *pages = Child<QTabWidget>("pages");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.control ? c.control : "page");
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, c.key, Qt::AltModifier);
            EXPECT_EQ(pages->currentIndex(), c.page);
            if (!c.control)
                continue;
            QWidget *focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            // A spin box gives the focus to its own line edit.
            const QWidget *owner = focus->objectName().isEmpty() && focus->parentWidget() ? focus->parentWidget() : focus;
            EXPECT_EQ(owner->objectName().toStdString(), c.control);
        }
        dialog.close();
    });
}

TEST_F(FormSettingsTest, LogSizeLimitShowsInMiBAndIsStoredInBytesOnApply)
{
    struct Case {
        int32_t stored;
        QString shown;
        double typed; // < 0: left alone
        int32_t saved;
    };
    // One MiB is 1048576 bytes, so 2.5 is saved as 2621440, and 1024 as 1073741824, which still
    // fits in int32_t. 4096 bytes are about 0.004 MiB, yet 0.01 is shown: a small limit must not
    // look like zero, which means no limit.
    const Case cases[] = {
        {10485760, "10.00 MiB", -1, 10485760},
        {0, "No limit", -1, 0},
        {4096, "0.01 MiB", -1, 4096},   // shown rounded, kept exact while untouched
        {10485760, "10.00 MiB", 0, 0},  // 0 is no limit
        {10485760, "10.00 MiB", 2.5, 2621440},
        {0, "No limit", 1024, 1073741824},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // Stored values repeat among the cases, so the typed value is needed to identify a failing
        // one.
        SCOPED_TRACE(c.typed);
        record.Logging.MaxFileSize = c.stored;
        QString shown;
        Show([&] {
            auto *limit = Child<QDoubleSpinBox>("spnMaxFileSize");
            shown = limit->text();
            // Skipping setValue tests the untouched path. Converting the shown 0.01 back would
            // give about 10486 bytes instead of 4096.
            if (c.typed >= 0)
                limit->setValue(c.typed);
            Child<QPushButton>("btnApply")->click();
        });
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(record.Logging.MaxFileSize, c.saved);
    }
    // Cancel keeps the record.
    record.Logging.MaxFileSize = 4096;
    Show([&] {
        Child<QDoubleSpinBox>("spnMaxFileSize")->setValue(7);
        Child<QPushButton>("btnCancel")->click();
    });
    EXPECT_EQ(record.Logging.MaxFileSize, 4096);
}

TEST_F(FormSettingsTest, LogFileIsShownAndItsFolderOpens)
{
    // The space in the folder name checks that the path survives conversion to a URL.
    dialog.logFileName = "/var/tmp/some folder/velmora.log";
    std::vector<QUrl> opened;
    // Replaces the opener with one that records the URL, so the click opens nothing on the machine
    // running the test.
    dialog.openUrl = [&](const QUrl &url) {
        opened.push_back(url);
        return true;
    };
    QString shown;
    bool readOnly = false;
    Show([&] {
        auto *field = Child<QLineEdit>("edLogFile");
        shown = field->text();
        readOnly = field->isReadOnly();
        Child<QPushButton>("btnOpenLogFolder")->click();
        dialog.close();
    });
    EXPECT_EQ(shown, dialog.logFileName);
    EXPECT_TRUE(readOnly);
    // Stops the test here if the count is wrong, since opened[0] is read next.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile("/var/tmp/some folder"));

    // Without a log file there is no folder to open.
    dialog.logFileName.clear();
    bool enabled = true;
    Show([&] {
        enabled = Child<QPushButton>("btnOpenLogFolder")->isEnabled();
        dialog.close();
    });
    EXPECT_FALSE(enabled);
}

} // namespace
