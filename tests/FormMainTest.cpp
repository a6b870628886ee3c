/*
 * Drives the main window and the windows that belong to it through their real Qt widgets, and
 * checks what reaches the settings record, the settings file, the log and the sockets. A typical
 * test writes a settings file into the test folder, calls CreateWindows, acts on child widgets
 * found by object name, and then reads the fake's api, the collected warnings or the file.
 * Preparations such as stored settings, refused groups or bindError come before the step that uses
 * them. Work that starts from timers or descriptors needs a turning event loop, so tests wait for
 * it with ProcessUntil.
 */
#include "WindowFixture.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <net/if.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTextBlock>
#include <QTabBar>
#include <QTableView>
#include <QToolTip>
#include <QHelpEvent>
#include <QHeaderView>
#include <QTest>
#include <QTimer>

#include "Application.h"
#include "FormJoinReport.h"
#include "FormMemberships.h"
#include "JoinGroups.h"
#include "StderrCapture.h"
#include "TestNetwork.h"

namespace {

// Widgets are looked up by object name at each call rather than kept in members. Several tests
// destroy and recreate the windows within a loop, and a kept pointer would dangle after the first
// round. Renaming a widget in the form therefore breaks these tests at run time, not at compile
// time.
class FormMainTest : public WindowFixture {
protected:
    QLineEdit *BindField() { return Child<QLineEdit>(frmMain, "edBindAddress"); }
    QPlainTextEdit *GroupsField() { return Child<QPlainTextEdit>(frmMain, "memoGroups"); }

    // Reads the file anew, so a test sees what was really written and not the record in memory,
    // appSettings. A failed read is a non-fatal expectation: the test is marked as failed, but the
    // caller still gets a Settings object and goes on.
    Settings SavedSettings()
    {
        Settings saved;
        EXPECT_EQ(saved.Read(dir.File("velmora.json"), {1920, 1080}), 0);
        return saved;
    }

    // Joins the stored list `groups` and opens the memberships window; its
    // grid, or null.
    QTableView *JoinAndShowMemberships(const std::vector<std::string> &groups)
    {
        // The checks are EXPECT and not ASSERT because ASSERT returns without a value and cannot
        // be used in a function that returns a pointer. Callers test the result for null
        // themselves. The label text is fixed at "2 of 2", so the list passed in must come to
        // exactly two groups, such as one IPv4 and one IPv6 group, or a single /31 range.
        Settings stored;
        stored.multicast.groups = groups;
        EXPECT_EQ(stored.Write(dir.File("velmora.json")), 0);
        CreateWindows();
        frmMain->show();
        // Calling the handler joins at once, without waiting for the start-up timer, so the label
        // can be checked on the next line with no turn of the event loop.
        frmMain->btnUpdateClick();
        EXPECT_EQ(Child<QLabel>(frmMain, "lblMemberships")->text(), "2 of 2 groups joined");
        Child<QAction>(frmMain, "actShowMemberships")->trigger();
        auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
        EXPECT_NE(window, nullptr);
        return window ? Child<QTableView>(window, "gridMemberships") : nullptr;
    }
};

// No settings file is written here, so the fields show the defaults. The membership list is
// checked before the event loop has turned, which is what proves that showing the window does not
// join by itself.
TEST_F(FormMainTest, FirstStartShowsTheDefaultsAndJoinsHalfASecondLater)
{
    CreateWindows();
    frmMain->show();
    EXPECT_EQ(BindField()->text(), "0.0.0.0");
    EXPECT_EQ(GroupsField()->toPlainText(), "224.0.1.75");
    EXPECT_EQ(frmMain->windowTitle(), "Velmora groups");
    EXPECT_EQ(frmMain->x(), 30);
    EXPECT_TRUE(api.memberships.empty()) << "nothing is joined before the timer fires";

    ASSERT_TRUE(ProcessUntil([&] { return !api.memberships.empty(); }));
    EXPECT_EQ(api.memberships[0].group, "224.0.1.75");
    EXPECT_EQ(api.memberships[0].interface, "0.0.0.0");
    // The start-up join runs once only.
    ProcessUntil([] { return false; }, 700);
    // The condition of the wait above never holds, so the event loop runs for the full 700 ms.
    // That is longer than the half second before the first join, so a timer that repeated would
    // fire again and open a second socket, making this count 2.
    EXPECT_EQ(api.created.size(), 1u);
}

TEST_F(FormMainTest, StoredSettingsFillTheWindow)
{
    Settings stored;
    stored.frmMain.AppPositionX = 120;
    stored.frmMain.AppPositionY = 140;
    stored.multicast.bindAddress = "192.0.2.1";
    // An empty entry and one with blanks around it are stored on purpose. The field must show them
    // as they are, one per line, because trimming or dropping them here would change the user's
    // list at the next close.
    stored.multicast.groups = {"239.1.1.1", "", " 239.1.1.2 "};
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    CreateWindows();
    EXPECT_EQ(BindField()->text(), "192.0.2.1");
    EXPECT_EQ(GroupsField()->toPlainText(), "239.1.1.1\n\n 239.1.1.2 ");
    EXPECT_EQ(frmMain->pos(), QPoint(120, 140));
}

// Text typed into the field goes through the close into both the record and the file, and the two
// are compared with the same expected list. The bind address has a leading blank to show that the
// close stores the text as typed and leaves trimming to others.
TEST_F(FormMainTest, GroupsTextBecomesTheStoredList)
{
    struct Case {
        QString text;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"", {}},
        {"224.0.1.75", {"224.0.1.75"}},
        {"239.1.1.1\n", {"239.1.1.1"}},
        {"239.1.1.1\n\n", {"239.1.1.1", ""}},
        {"239.1.1.1\n\n239.1.1.2", {"239.1.1.1", "", "239.1.1.2"}},
        {" 239.1.1.1 \n\t239.1.1.2", {" 239.1.1.1 ", "\t239.1.1.2"}},
        {"\n", {""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The record is shared between the rounds, so it is reset. Otherwise the groups that the
        // last close put there would still be in it when the next round begins.
        appSettings = Settings();
        CreateWindows();
        GroupsField()->setPlainText(c.text);
        BindField()->setText(" 192.0.2.1");
        frmMain->close();
        EXPECT_EQ(appSettings.multicast.groups, c.groups);
        EXPECT_EQ(appSettings.multicast.bindAddress, " 192.0.2.1");
        EXPECT_EQ(SavedSettings().multicast.groups, c.groups);
        DestroyWindows();
    }
}

TEST_F(FormMainTest, ListWithoutEditsIsStoredUnchanged)
{
    Settings stored;
    // Out of order, with a duplicate and a blank line. The order and the blank lines count because
    // reports and the memberships table name entries by line number, so opening and closing the
    // window must not sort, merge or drop anything.
    stored.multicast.groups = {"239.9.9.9", "239.1.1.1", "", "239.1.1.1"};
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    CreateWindows();
    frmMain->close();
    EXPECT_EQ(SavedSettings().multicast.groups, stored.multicast.groups);
}

// The click has to copy both fields into the record before it joins. If it joined from the old
// record, the fake would still list one group and the bind address would be the default.
TEST_F(FormMainTest, JoinTakesBothFieldsIntoTheRecordFirst)
{
    CreateWindows();
    frmMain->show();
    ASSERT_TRUE(ProcessUntil([&] { return api.memberships.size() == 1; })) << "the start-up join";
    GroupsField()->setPlainText("224.0.1.75\n239.5.5.5");
    BindField()->setText("192.0.2.7");
    Child<QPushButton>(frmMain, "btnUpdate")->click();
    // The group that stands in both the old and the new list is not listed twice: one membership
    // from the start-up join plus the added one makes 2, and the added one is at index 1.
    ASSERT_EQ(api.memberships.size(), 2u);
    EXPECT_EQ(api.memberships[1].group, "239.5.5.5");
    EXPECT_EQ(api.memberships[1].interface, "192.0.2.7");
    EXPECT_EQ(appSettings.multicast.groups, (std::vector<std::string>{"224.0.1.75", "239.5.5.5"}));
    EXPECT_EQ(appSettings.multicast.bindAddress, "192.0.2.7");
    EXPECT_EQ(Child<QLabel>(frmMain, "lblMemberships")->text(), "2 of 2 groups joined");
    // Logged lines get into the view on a tick of the log window's timer. Calling the tick by hand
    // makes the view current at once, so the text can be checked without a wait.
    frmLog->tmrUpdateTimer();
    EXPECT_TRUE(ViewText().contains("Joined 2 groups on 192.0.2.7")) << ViewText().toStdString();
    EXPECT_FALSE(std::filesystem::exists(dir.File("velmora.json"))) << "the file is written at the close";
    frmMain->close();
    EXPECT_EQ(SavedSettings().multicast.groups, (std::vector<std::string>{"224.0.1.75", "239.5.5.5"}));
}

TEST_F(FormMainTest, EditedGroupsAndBindAddressReachTheKernelAtJoin)
{
    TestNetwork network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    // The namespace is entered before CreateWindows because a socket belongs to the network
    // namespace it was created in. Declared after network, this object is also destroyed before
    // it, so the thread is not left inside when the network object goes.
    ScopedNetns inJoiner(network.joiner);
    ASSERT_TRUE(inJoiner.entered);
    Settings stored;
    stored.multicast.bindAddress = "0.0.0.0";
    stored.multicast.groups = {"239.6.0.1"};
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    // Set before CreateWindows, so that the windows are built on real sockets. From here on the
    // proof is the kernel's own list of memberships and not the fake's, which is why the waits
    // below allow up to five seconds.
    realSockets = true;
    CreateWindows();
    frmMain->show();
    // Reads the kernel's list afresh at each call. The result of a single read would never show a
    // join made afterwards, and the waits would run out.
    const auto joined = [] { return IgmpMemberships()[TestNetwork::JoinerDevice]; };
    ASSERT_TRUE(ProcessUntil([&] { return joined().count("239.6.0.1") == 1; }, 5000)) << "the start-up join";

    GroupsField()->setPlainText("239.6.0.1\n239.6.0.2");
    BindField()->setText(TestNetwork::JoinerAddress);
    Child<QPushButton>(frmMain, "btnUpdate")->click();
    ASSERT_TRUE(ProcessUntil([&] { return joined().count("239.6.0.2") == 1; }, 5000)) << "the added line";
    EXPECT_EQ(joined().count("239.6.0.1"), 1u) << "a group in both lists stays";
    EXPECT_EQ(Child<QLabel>(frmMain, "lblMemberships")->text(), "2 of 2 groups joined");
    frmLog->tmrUpdateTimer();
    EXPECT_TRUE(ViewText().contains(QString("Joined 2 groups on ") + TestNetwork::JoinerAddress)) << ViewText().toStdString();

    // The edited bind address is used: one not on this host is refused.
    BindField()->setText("198.51.100.77");
    // Joining again with an address that belongs to no interface here must fail in the bind. The
    // address in the warning shows that the edited text was used and not the one from the last
    // join.
    frmMain->btnUpdateClick();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].text.contains("198.51.100.77")) << warnings[0].text.toStdString();
    // Destroying the windows closes the socket, and the kernel drops the memberships of a closed
    // socket. The sum of both counts is 0 only when neither group is left.
    DestroyWindows();
    EXPECT_EQ(joined().count("239.6.0.1") + joined().count("239.6.0.2"), 0u) << "the memberships go with the window";
}

// The fake hands back an errno value, and the message ends with the system's text for it. The
// caption is the main window's title, "Velmora groups", while the boxes about the settings file
// are captioned "Velmora".
TEST_F(FormMainTest, RefusedBindShowsTheWarningWithTheWindowCaption)
{
    api.bindError = EADDRNOTAVAIL;
    CreateWindows();
    frmMain->btnUpdateClick();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "Failed to bind to 0.0.0.0 address: Cannot assign requested address");
    EXPECT_EQ(warnings[0].caption, "Velmora groups");
}

// A maximised window has the size of the screen. If the close stored that size, the window would
// have no normal size to go back to, so the close must set Maximized and leave the four stored
// numbers alone. They all differ, so two swapped fields would show up.
TEST_F(FormMainTest, ClosingWhileMaximisedKeepsThePlacement)
{
    Settings stored;
    stored.frmMain.AppPositionX = 111;
    stored.frmMain.AppPositionY = 122;
    stored.frmMain.AppHeight = 333;
    stored.frmMain.AppWidth = 296;
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    CreateWindows();
    frmMain->show();
    frmMain->showMaximized();
    ProcessUntil([] { return frmMain->isMaximized(); }, 500);
    // The result of the wait above is not checked, since a platform may never report the maximised
    // state by itself. Setting the state here makes sure the close meets a maximised window either
    // way.
    frmMain->setWindowState(Qt::WindowMaximized);
    frmMain->close();
    const Settings saved = SavedSettings();
    EXPECT_TRUE(saved.frmMain.Maximized);
    EXPECT_EQ(saved.frmMain.AppPositionX, 111);
    EXPECT_EQ(saved.frmMain.AppPositionY, 122);
    EXPECT_EQ(saved.frmMain.AppHeight, 333);
    EXPECT_EQ(saved.frmMain.AppWidth, 296);
}

TEST_F(FormMainTest, ClosingStoresThePlacement)
{
    CreateWindows();
    frmMain->show();
    frmMain->move(200, 210);
    frmMain->resize(296, 400);
    frmMain->close();
    const Settings saved = SavedSettings();
    EXPECT_FALSE(saved.frmMain.Maximized);
    // Compared with the width the window really has and not with the 296 asked for, so a form that
    // cannot get that narrow still passes. The height must be the 400 that was asked for. The
    // position is not checked.
    EXPECT_EQ(saved.frmMain.AppWidth, frmMain->width());
    EXPECT_EQ(saved.frmMain.AppHeight, 400);
}

TEST_F(FormMainTest, ApplicationStartedIsTheFirstTextTheLogWindowReceives)
{
    appSettings.Logging.LogToFile = true;
    Settings stored;
    stored.Logging.LogToFile = true;
    stored.Logging.MaxUiLogLines = 300;
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    CreateWindows();
    frmMain->show();
    EXPECT_EQ(frmLog->maxUiLogLines, 300u);
    frmLog->tmrUpdateTimer();
    // The comparison is with the whole list of messages, so it fails both when the line is missing
    // and when anything is logged before it. The file is held to the same list as the view.
    EXPECT_EQ(Messages(ViewText().toStdString()), std::vector<std::string>{"Application started"});
    // Ends logging to the file before the file is read. Without Flush a line can wait in the
    // buffer for about a second, and a read at this point could find the file still empty.
    CSingleton<CLog>::Instance()->SetLogToFile("");
    EXPECT_EQ(Messages(ReadFile(dir.File("velmora.log"))), std::vector<std::string>{"Application started"});
}

TEST_F(FormMainTest, LoggedLinesReachTheFileAtOnceWithFlushAndWithinASecondWithout)
{
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush);
        // Both rounds look for the same line in the same file. If the file of the first round
        // stayed, its line would satisfy the second round before anything was flushed.
        std::filesystem::remove(dir.File("velmora.log"));
        Settings stored;
        stored.Logging.LogToFile = true;
        stored.Logging.Flush = flush;
        ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
        CreateWindows();
        // From the log call: a line flushes on the first tick at which it is one
        // delay old, so at worst two delays after it was logged; the coarse
        // timer may fire up to 5 % of its interval late, and the wait below
        // looks every 20 ms, given a little more for a busy machine.
        constexpr auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(CLog::FlushDelay);
        // With a FlushDelay of 500 ms this is 1000 + 25 + 50 = 1075 ms. The assertion below thus
        // limits the delay: 512 ms gives 1024 + 25 + 50 = 1099 and compiles, while 513 ms gives
        // 1101 and does not.
        constexpr qint64 bound = (2 * delay + delay / 20).count() + 50;
        static_assert(bound <= 1100, "within about a second of being logged");
        QElapsedTimer sinceLogged;
        // The clock starts before show() because show() itself logs the line. Started afterwards,
        // it would measure too short a time and could hide a late flush.
        sinceLogged.start();
        frmMain->show(); // logs "Application started"
        const auto inFile = [&] { return ReadFile(dir.File("velmora.log")).find("Application started\n") != std::string::npos; };
        if (flush) {
            // Checked straight after show(), with no turn of the event loop in between, so a flush
            // that came from a timer would not pass for one made at the write.
            EXPECT_TRUE(inFile()) << "flushed as written";
        } else {
            // The wait of 3000 ms is well above the bound on purpose. A line that comes late fails
            // the next check and one that never comes fails this one, so the two cases give
            // different messages.
            EXPECT_TRUE(ProcessUntil(inFile, 3000)) << "never reached the file";
            EXPECT_LE(sinceLogged.elapsed(), bound) << "not in the file within two flush delays of being logged";
        }
        DestroyWindows();
    }
}

TEST_F(FormMainTest, SettingsDialogCloseReappliesTheThreeOptions)
{
    CreateWindows();
    frmMain->show();
    // Whatever the dialog does, the main window applies the record afterwards.
    QTimer::singleShot(0, [] {
        // The zero timer is queued before the dialog opens and fires inside the dialog's own event
        // loop, because actShowSettingsExecute returns only after the dialog is closed. The record
        // is changed directly and the dialog is left by its Cancel button, so what follows can
        // only come from the main window applying the record.
        appSettings.frmMain.AlwaysOnTop = true;
        appSettings.Logging.LogToFile = true;
        appSettings.Logging.MaxUiLogLines = 200;
        appSettings.Logging.Flush = true;
        appSettings.Logging.MaxFileSize = 4096;
        Child<QPushButton>(frmSettings, "btnCancel")->click();
    });
    frmMain->actShowSettingsExecute();
    EXPECT_TRUE(frmMain->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Qt hides a window when its flags are changed, so switching AlwaysOnTop has to show the
    // window again. Without that, the main window would vanish after the dialog.
    EXPECT_TRUE(frmMain->isVisible());
    EXPECT_EQ(frmLog->maxUiLogLines, 200u);
    EXPECT_EQ(CSingleton<CLog>::Instance()->fileName, dir.File("velmora.log"));
    EXPECT_TRUE(CSingleton<CLog>::Instance()->flush);
    EXPECT_EQ(CSingleton<CLog>::Instance()->maxFileSize, 4096u);

    QTimer::singleShot(0, [] {
        appSettings.frmMain.AlwaysOnTop = false;
        appSettings.Logging.LogToFile = false;
        Child<QPushButton>(frmSettings, "btnCancel")->click();
    });
    frmMain->actShowSettingsExecute();
    // The second pass turns the options off again, which shows that they are applied in both
    // directions: the flag is removed and the log has no file name any more.
    EXPECT_FALSE(frmMain->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(CSingleton<CLog>::Instance()->fileName.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.File("velmora.json"))) << "nothing is saved here";
}

TEST_F(FormMainTest, LogToFileBoxFollowsTheSettingsDialogWhileTheLogWindowIsOpen)
{
    CreateWindows();
    frmMain->show();
    frmMain->actShowLogExecute();
    auto *box = Child<QCheckBox>(frmLog, "chbLogToFile");
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        QTimer::singleShot(0, [on] {
            // This time the option goes through the dialog's own check box and its Apply button.
            // The click must also end the dialog, or actShowSettingsExecute would not return and
            // the checks below would never be reached.
            Child<QCheckBox>(frmSettings, "chbLogToFile")->setChecked(on);
            Child<QPushButton>(frmSettings, "btnApply")->click();
        });
        frmMain->actShowSettingsExecute();
        EXPECT_TRUE(frmLog->isVisible());
        EXPECT_EQ(box->isChecked(), on);
        EXPECT_EQ(CSingleton<CLog>::Instance()->fileName.empty(), !on);
    }
}

// Key presses, and above all shortcuts and menu letters, depend on which window is active and
// where the focus is. So this fixture shows the window and waits until it is active before a test
// body begins. The wait is an ASSERT, and a fatal failure in SetUp keeps the body from running, so
// keys are not sent to an inactive window.
class FormMainKeysTest : public FormMainTest {
protected:
    void SetUp() override
    {
        FormMainTest::SetUp();
        CreateWindows();
        frmMain->show();
        QApplication::setActiveWindow(frmMain);
        ASSERT_TRUE(QTest::qWaitForWindowActive(frmMain));
    }

    // The menu that is open, if any, closed again.
    QString CloseOpenMenu()
    {
        // A visible popup gives the title. When there is none but the menu bar has an active item,
        // as after a key that only moves into the bar, that item's text is used instead. With
        // neither, the result is empty. The active item is cleared too, because a bar that is
        // still active would take the next key press.
        QString title;
        for (QMenu *menu : frmMain->findChildren<QMenu *>()) {
            if (menu->isVisible()) {
                title = menu->title();
                menu->close();
            }
        }
        if (QMenuBar *bar = frmMain->menuBar(); bar->activeAction()) {
            title = title.isEmpty() ? bar->activeAction()->text() : title;
            bar->setActiveAction(nullptr);
        }
        // Lets the events left by the closing menu run, so that the next key press does not meet a
        // menu half closed.
        QApplication::processEvents();
        return title;
    }
};

TEST_F(FormMainKeysTest, NoModifiedKeyTypesIntoTheFields)
{
    struct Chord {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        char letter;
    };
    // The set mixes letters that open a menu (Alt+F, Alt+V), letters that name none (Alt+Q) and
    // other modifiers, including two at once. The letter member serves only to name the chord in a
    // failure message.
    const Chord chords[] = {
        {Qt::Key_F, Qt::AltModifier, 'f'},   {Qt::Key_V, Qt::AltModifier, 'v'},
        {Qt::Key_Q, Qt::AltModifier, 'q'},   {Qt::Key_G, Qt::ControlModifier, 'g'},
        {Qt::Key_X, Qt::ControlModifier | Qt::AltModifier, 'x'},
        {Qt::Key_E, Qt::MetaModifier, 'e'},  {Qt::Key_2, Qt::AltModifier | Qt::ShiftModifier, '2'},
    };
    for (QWidget *field : {static_cast<QWidget *>(GroupsField()), static_cast<QWidget *>(BindField())}) {
        SCOPED_TRACE(field->objectName().toStdString());
        // QWidget has no common way to read its text, so the function picks the right call for the
        // field of this round and reads it anew each time.
        const auto text = [&] {
            return field == GroupsField() ? GroupsField()->toPlainText() : BindField()->text();
        };
        for (const Chord &chord : chords) {
            SCOPED_TRACE(chord.letter);
            const QString before = text();
            field->setFocus();
            QTest::keyClick(field, chord.key, chord.modifiers);
            // Alt+F and Alt+V open a menu. It has to be closed and the main window made active
            // again, or the next chord would go to the menu and the field would stay unchanged for
            // the wrong reason.
            CloseOpenMenu();
            QApplication::setActiveWindow(frmMain);
            EXPECT_EQ(text(), before);
        }
        // Plain keys still type, and editing chords still edit.
        field->setFocus();
        // Ctrl+End puts the cursor at the end, so the letter typed next is the last one in the
        // field. It also shows that a key with a modifier still works when it is an editing
        // command and not text.
        QTest::keyClick(field, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_A);
        EXPECT_TRUE(text().endsWith('a'));
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Delete);
        EXPECT_EQ(text(), "") << "Ctrl+A selected everything";
    }
    frmMain->close();
    // Both fields were emptied by Ctrl+A and Delete in the loop, so the close must store a list
    // without entries and not a list with one empty entry.
    EXPECT_EQ(appSettings.multicast.groups, std::vector<std::string>{});
}

// A plain text editor in Qt types a tab character by default, and keyboard users could then not
// get out of the list. Tab and Shift+Tab must move the focus instead. After the last step only the
// leaving is checked, since which control comes before the list is left open.
TEST_F(FormMainKeysTest, TabMovesTheFocusOutOfTheGroupList)
{
    const QString groups = GroupsField()->toPlainText();
    GroupsField()->setFocus();
    QTest::keyClick(GroupsField(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), BindField());
    QTest::keyClick(BindField(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), GroupsField());
    QTest::keyClick(GroupsField(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_NE(QApplication::focusWidget(), GroupsField());
    EXPECT_EQ(GroupsField()->toPlainText(), groups) << "no tab character was typed";
}

TEST_F(FormMainKeysTest, AltLetterAndF10OpenTheMenus)
{
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char *menu;
    };
    // The expected titles carry their '&' because CloseOpenMenu returns the raw title. F10 has no
    // letter of its own and goes to the first menu of the bar.
    const Case cases[] = {
        {Qt::Key_F, Qt::AltModifier, "&File"}, {Qt::Key_V, Qt::AltModifier, "&View"},
        {Qt::Key_C, Qt::AltModifier, "&Configuration"}, {Qt::Key_H, Qt::AltModifier, "&Help"},
        {Qt::Key_F10, Qt::NoModifier, "&File"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.menu);
        QApplication::setActiveWindow(frmMain);
        GroupsField()->setFocus();
        QTest::keyClick(GroupsField(), c.key, c.modifiers);
        EXPECT_EQ(CloseOpenMenu(), c.menu);
    }
    // Items that open a dialog say so.
    QStringList items;
    // An entry that leads to a submenu is passed over, as its own items are found with that
    // submenu. Sorting makes the comparison independent of the order in the menus; '&' sorts
    // before letters, which is why "E&xit" comes last.
    for (QMenu *menu : frmMain->menuBar()->findChildren<QMenu *>())
        for (QAction *item : menu->actions())
            if (!item->menu())
                items << item->text();
    items.sort();
    EXPECT_EQ(items, (QStringList{"&About\u2026", "&Log", "&Memberships", "&Settings\u2026", "E&xit"}));
}

TEST_F(FormMainTest, LogActionShowsTheLogWindowAndBringsItForward)
{
    CreateWindows();
    frmMain->show();
    frmMain->actShowLogExecute();
    EXPECT_TRUE(frmLog->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(frmLog));

    // Minimised behind the main window, it comes back in front.
    frmLog->setWindowState(Qt::WindowMinimized);
    QApplication::setActiveWindow(frmMain);
    ASSERT_TRUE(QTest::qWaitForWindowActive(frmMain));
    frmMain->actShowLogExecute();
    // isVisible() would not tell the difference, because Qt counts a minimised window as visible.
    // Hence the state itself is checked, and then which window is active.
    EXPECT_FALSE(frmLog->windowState().testFlag(Qt::WindowMinimized));
    EXPECT_TRUE(QTest::qWaitForWindowActive(frmLog));
    EXPECT_EQ(QApplication::activeWindow(), frmLog);
}

TEST_F(FormMainTest, ErrorFromAHandlerReachesTheReportAndTheLogAndTheProgramGoesOn)
{
    CreateWindows();
    frmMain->show();
    auto *app = static_cast<TApplication *>(QApplication::instance());
    // The application object outlives the test, while the replacement below refers to the local
    // list of reports. The first handler is therefore kept and put back at the end.
    const auto original = app->errorReport;
    std::vector<QString> reported;
    app->errorReport = [&](const QString &text) { reported.push_back(text); };

    // Both exceptions leave a timer's handler and pass through the event loop. The first has a
    // text of two lines, the second is an int and has none, so it must arrive as an empty report
    // instead of ending the program.
    QTimer::singleShot(0, [] { throw std::runtime_error("Socket Error # 19\nNo such device."); });
    QTimer::singleShot(0, [] { throw 42; });
    ASSERT_TRUE(ProcessUntil([&] { return reported.size() == 2; }));
    EXPECT_EQ(reported[0], "Socket Error # 19\nNo such device.");
    EXPECT_EQ(reported[1], "");
    frmLog->tmrUpdateTimer();
    // The report keeps the line break, but the log turns it into a blank so that one error stays
    // one log line. The error without text still gets its entry.
    EXPECT_EQ(Messages(ViewText().toStdString()),
              (std::vector<std::string>{"Application started", "Socket Error # 19 No such device.", ""}));

    // A further timer that still fires proves that the event loop kept dispatching after the two
    // exceptions.
    bool later = false;
    QTimer::singleShot(0, [&] { later = true; });
    EXPECT_TRUE(ProcessUntil([&] { return later; }));
    app->errorReport = original;
}

TEST_F(FormMainTest, RefusedEntriesOpenTheReportNotTheErrorReport)
{
    auto *app = static_cast<TApplication *>(QApplication::instance());
    const auto original = app->errorReport;
    std::vector<QString> reported;
    app->errorReport = [&](const QString &text) { reported.push_back(text); };
    api.refusedGroups["224.0.1.75"] = ENODEV;
    CreateWindows();
    frmMain->show();
    // The report window exists from the start as a child of the main window and is shown when
    // needed, so one pointer serves for both joins of this test.
    auto *report = frmMain->findChild<TfrmJoinReport *>("frmJoinReport");
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return report->isVisible(); })) << "the start-up join reports";
    EXPECT_EQ(report->windowTitle(), "Velmora");
    EXPECT_EQ(Child<QLabel>(report, "lblSummary")->text(), "1 of 1 line was not joined");
    EXPECT_EQ(Child<QPlainTextEdit>(report, "memoDetails")->toPlainText(),
              "line 1 \"224.0.1.75\": Socket Error # 19 No such device.");
    report->close();

    // The user's join shows it again, with what that join refused.
    GroupsField()->setPlainText("239.1.1.1\n# a comment\n\n224.0.1.75\n1.2.3.4");
    api.refusedGroups["1.2.3.4"] = EINVAL;
    EXPECT_NO_THROW(frmMain->btnUpdateClick());
    EXPECT_TRUE(report->isVisible());
    EXPECT_EQ(Child<QLabel>(report, "lblSummary")->text(), "2 of 3 lines were not joined");
    const QString details = Child<QPlainTextEdit>(report, "memoDetails")->toPlainText();
    EXPECT_TRUE(details.startsWith("line 4 \"224.0.1.75\": ")) << details.toStdString();
    EXPECT_TRUE(details.contains("\nline 5 \"1.2.3.4\": ")) << details.toStdString();
    // Gives a report that was queued for the event loop the chance to arrive before the list is
    // found empty.
    QApplication::processEvents();
    EXPECT_TRUE(reported.empty()) << "no error report for a normal outcome";
    app->errorReport = original;
}

// The memberships window's column widths and order, as the user left them,
// come back at the next start from the settings file; a file that never
// had them gets none written until the window was shown.
TEST_F(FormMainTest, MembershipColumnsKeepTheirWidthsAndOrderAcrossStarts)
{
    appSettings.multicast.groups = {"239.1.1.1 a label"};
    CreateWindows();
    frmMain->close();
    EXPECT_EQ(ReadFile(dir.File("velmora.json")).find("MembershipColumns"), std::string::npos);
    DestroyWindows();

    CreateWindows();
    frmMain->actShowMembershipsExecute();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    QHeaderView *header = Child<QTableView>(window, "gridMemberships")->horizontalHeader();
    header->resizeSection(1, 211);
    // resizeSection takes the logical column, while moveSection takes positions on the screen.
    // visualIndex(2) turns logical column 2, Interface, into its present position before it is
    // moved to the front. The stored text follows the order on the screen, so it has to start with
    // "Interface=".
    header->moveSection(header->visualIndex(2), 0); // Interface first
    frmMain->close();
    const std::string stored = SavedSettings().frmMain.MembershipColumns;
    EXPECT_TRUE(stored.starts_with("Interface=")) << stored;
    EXPECT_NE(stored.find("Group=211"), std::string::npos) << stored;
    DestroyWindows();

    // Stands for a new program start: the record is filled again from the file, so the layout can
    // only come back if it was really stored there.
    appSettings = SavedSettings();
    CreateWindows();
    frmMain->actShowMembershipsExecute();
    window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    header = Child<QTableView>(window, "gridMemberships")->horizontalHeader();
    EXPECT_EQ(header->logicalIndex(0), 2);
    EXPECT_EQ(header->sectionSize(1), 211);
}

// The editor numbers its lines in a gutter; a click on a refused entry of
// the report puts the editor's cursor on that line. The report is as tall
// as its entries need, within the screen's work area.
TEST_F(FormMainTest, ClickOnARefusedEntryPutsTheEditorsCursorOnItsLine)
{
    CreateWindows();
    frmMain->show();
    auto *report = frmMain->findChild<TfrmJoinReport *>("frmJoinReport");
    ASSERT_NE(report, nullptr);
    // The start-up join is let through first. Otherwise it could come in the middle of the clicks
    // and change the report that is being tested.
    ASSERT_TRUE(ProcessUntil([&] { return !api.memberships.empty(); }));
    QPlainTextEdit *memo = GroupsField();
    auto *gutter = Child<QWidget>(memo, "gutter");
    EXPECT_TRUE(gutter->isVisible());
    EXPECT_GE(memo->viewport()->x(), gutter->width()) << "the text starts after the numbers";

    memo->setPlainText("239.1.1.1\n# a comment\nnot a group\n239.1.1.2\nnor this");
    frmMain->btnUpdateClick();
    ASSERT_TRUE(report->isVisible());
    auto *details = Child<QPlainTextEdit>(report, "memoDetails");
    QApplication::processEvents();
    const int fewHeight = report->height();
    // Entries and lines count from 0 here. "not a group" is block 2 and "nor this" is block 4, so
    // report entry 0 leads to 2 and entry 1 to 4. The second entry is clicked first, which makes
    // the cursor move down and then up again.
    for (const auto &[entry, line] : {std::pair{1, 4}, std::pair{0, 2}}) {
        SCOPED_TRACE(entry);
        QTextCursor at(details->document()->findBlockByNumber(entry));
        // cursorRect gives a rectangle in the coordinates of the viewport, so the click must go to
        // the viewport and not to the editor around it, whose origin may lie elsewhere.
        QTest::mouseClick(details->viewport(), Qt::LeftButton, {}, details->cursorRect(at).center());
        EXPECT_EQ(memo->textCursor().blockNumber(), line);
        EXPECT_EQ(memo->textCursor().positionInBlock(), 0);
    }
    report->close();

    QStringList many;
    for (int i = 0; i < 300; ++i)
        many << QString("not a group %1").arg(i);
    memo->setPlainText(many.join('\n'));
    frmMain->btnUpdateClick();
    ASSERT_TRUE(report->isVisible());
    QApplication::processEvents();
    EXPECT_GT(report->height(), fewHeight);
    // The frame is measured, title bar included, because a window whose inside just fits would
    // still stick out of the work area.
    EXPECT_LE(report->frameGeometry().height(), availableGeometry.height());
    QTextCursor last(details->document()->lastBlock());
    details->setTextCursor(last);
    // With 300 entries the last one lies below the visible part. Until it is scrolled into view
    // its rectangle is outside the viewport, and the click would miss it.
    details->ensureCursorVisible();
    QTest::mouseClick(details->viewport(), Qt::LeftButton, {}, details->cursorRect(last).center());
    EXPECT_EQ(memo->textCursor().blockNumber(), 299);
    report->close();
}

TEST_F(FormMainTest, StatusBarAndMembershipsWindowShowWhatTheKernelHolds)
{
    Settings stored;
    stored.multicast.groups = {"239.7.0.1", "239.7.0.2", "239.7.0.3"};
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    // One of three groups is refused while the other two are joined, so a single failure must
    // neither stop the remaining joins nor throw. The window then has a row for the refused entry
    // as well, making three.
    api.refusedGroups["239.7.0.2"] = EINVAL;
    CreateWindows();
    frmMain->show();
    EXPECT_NO_THROW(frmMain->btnUpdateClick());
    auto *status = Child<QLabel>(frmMain, "lblMemberships");
    EXPECT_EQ(status->text(), QString::fromUtf8("2 of 3 groups joined \u2013 1 refused"));

    auto *menu = Child<QMenu>(frmMain, "miView");
    QAction *action = Child<QAction>(frmMain, "actShowMemberships");
    EXPECT_TRUE(menu->actions().contains(action));
    EXPECT_EQ(action->text(), "&Memberships");
    action->trigger();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    auto *grid = Child<QTableView>(window, "gridMemberships");
    ASSERT_EQ(grid->model()->rowCount(), 3);
    EXPECT_TRUE(grid->model()->index(1, 3).data().toString().startsWith("refused: "));
    EXPECT_EQ(grid->model()->index(1, 2).data().toString(), "") << "a refused entry has no interface";

    // Sorting by state puts the refused entry last; copying takes whole rows.
    grid->sortByColumn(3, Qt::AscendingOrder);
    EXPECT_EQ(grid->model()->index(2, 0).data().toString(), "2");
    grid->selectRow(0);
    window->actCopyExecute();
    // One line per row, with tabs between the eight columns and a line break at the end. This
    // group has no source and no label, and the two empty cells leave the two tabs before the line
    // break.
    EXPECT_EQ(QApplication::clipboard()->text(), "1\t239.7.0.1\teth0\tjoined\tV3\tIPv4\t\t\n");

    // A group the kernel drops shows up at the window's next refresh.
    auto *refresh = window->findChild<QTimer *>("tmrRefresh");
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(refresh->isActive()) << "refreshes while shown";
    // A short interval makes the next refresh come within the wait below. The refresh still runs
    // through the window's own timer, so its way from tick to status text is tested too.
    refresh->setInterval(10);
    // Takes the membership out of the fake's list without telling the program, as when the kernel
    // drops it. The program can notice that only by reading the list again. The three groups then
    // split into 1 joined, 1 refused and 1 missing.
    std::erase_if(api.memberships, [](const auto &m) { return m.group == "239.7.0.3"; });
    const QString missing = QString::fromUtf8("1 of 3 groups joined \u2013 1 refused, 1 missing");
    ASSERT_TRUE(ProcessUntil([&] { return status->text() == missing; }, 2000));
    grid->sortByColumn(0, Qt::AscendingOrder);
    EXPECT_TRUE(grid->model()->index(2, 3).data().toString().startsWith("missing since "));
    EXPECT_TRUE(grid->selectionModel()->isRowSelected(0)) << "a refresh keeps the selection";
    window->hide();
    EXPECT_FALSE(refresh->isActive()) << "a hidden window reads nothing";
}

TEST_F(FormMainTest, MembershipsWindowShowsTheFamilySourceAndLabelOfEachGroup)
{
    QTableView *grid = JoinAndShowMemberships({"# feeds", "192.0.2.9@232.7.0.0/31 market data"});
    ASSERT_NE(grid, nullptr);
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    ASSERT_EQ(grid->model()->rowCount(), 2) << "one row per group of the range";
    QStringList headers;
    for (int column = 0; column < grid->model()->columnCount(); ++column)
        headers << grid->model()->headerData(column, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"Line", "Group", "Interface", "State", "IGMP", "Family", "Source", "Label"}));
    grid->selectAll();
    window->actCopyExecute();
    EXPECT_EQ(QApplication::clipboard()->text(), "2\t232.7.0.0\teth0\tjoined\tV3\tIPv4\t192.0.2.9\tmarket data\n"
                                                 "2\t232.7.0.1\teth0\tjoined\tV3\tIPv4\t192.0.2.9\tmarket data\n");
}

TEST_F(FormMainTest, IPv6GroupsCountWhereTheKernelsIPv6TableHoldsThem)
{
    // One group of each family is joined through the same list. The IPv6 one must be found as
    // joined in the first place, since otherwise its later "missing" would prove nothing about the
    // refresh.
    QTableView *grid = JoinAndShowMemberships({"239.7.0.1", "ff3e::7"});
    ASSERT_NE(grid, nullptr);
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    ASSERT_EQ(grid->model()->rowCount(), 2);
    EXPECT_EQ(grid->model()->index(1, 1).data().toString(), "ff3e::7");
    EXPECT_EQ(grid->model()->index(1, 3).data().toString(), "joined");
    EXPECT_EQ(grid->model()->index(1, 5).data().toString(), "IPv6");

    // The IPv6 membership the kernel drops is missing at the next refresh.
    auto *refresh = window->findChild<QTimer *>("tmrRefresh");
    ASSERT_NE(refresh, nullptr);
    refresh->setInterval(10);
    std::erase_if(api.memberships, [](const auto &m) { return m.group == "ff3e::7"; });
    const QString missing = QString::fromUtf8("1 of 2 groups joined \u2013 1 missing");
    EXPECT_TRUE(ProcessUntil([&] { return Child<QLabel>(frmMain, "lblMemberships")->text() == missing; }, 2000))
        << Child<QLabel>(frmMain, "lblMemberships")->text().toStdString();
}

TEST(GroupsText, LinesOfTheFieldBecomeTheListAndBack)
{
    struct Case {
        QString text;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"", {}},
        {"239.1.1.1", {"239.1.1.1"}},
        {"239.1.1.1\r\n239.1.1.2", {"239.1.1.1", "239.1.1.2"}},
        {"239.1.1.1\n239.1.1.2\n", {"239.1.1.1", "239.1.1.2"}},
        {"239.1.1.1\n\n", {"239.1.1.1", ""}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        // Only "\r\n" is a line break; a lone "\r" stays in its line.
        {"239.1.1.1\r", {"239.1.1.1\r"}},
        {"239.1.1.1\r\r\n239.1.1.2", {"239.1.1.1\r", "239.1.1.2"}},
        {QString::fromUtf8("239.1.1.1 Stra\u00dfe\n\u00e9"), {"239.1.1.1 Stra\xc3\x9f" "e", "\xc3\xa9"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(TextToGroups(c.text), c.groups);
    }
    const std::vector<std::string> list = {"239.1.1.1", "", "ff3e::1 label"};
    // The way back joins the lines with "\r\n" and puts none after the last entry. The following
    // line turns the text into a list again, and the blank entry in the middle must survive both
    // ways.
    EXPECT_EQ(GroupsToText(list), "239.1.1.1\r\n\r\nff3e::1 label");
    EXPECT_EQ(TextToGroups(GroupsToText(list)), list);
}

TEST(MembershipsSort, AddressesSortAsTheNetworkOrdersThem)
{
    // Ascending, as the window sorts them; a row's key is made from its
    // address as the presenter gives it, its text only where it has none.
    const std::vector<std::string> ordered = {
        "1.2.3.4", "192.0.2.9", "224.0.0.1", "239.1.0.2", "239.1.0.10", "239.1.1.9", "239.1.1.10", "239.255.255.255",
        "::1", "ff02::1", "ff3e::2", "ff3e::10", "ff3e::8000:1", "", "239.1.1.1 - not an address", "zzz",
    };
    const auto key = [](const std::string &text) {
        return TfrmMemberships::AddressSortKey(GroupAddress::FromString(text).value_or(GroupAddress()), text);
    };
    // Comparing neighbours is enough, as a strict order of neighbours carries over to the whole
    // list. The index stops one short of the end because the loop reads entry i + 1.
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        SCOPED_TRACE(ordered[i] + " before " + ordered[i + 1]);
        EXPECT_LT(key(ordered[i]), key(ordered[i + 1]));
    }
}

TEST_F(FormMainTest, MembershipsWindowSortsAddressesAndLinesAsNumbers)
{
    Settings stored;
    stored.multicast.groups = {"239.1.0.10", "ff3e::10", "239.1.0.2", "ff3e::2", "224.0.0.251", "", "", "", "", "",
                               "239.1.0.3"};
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    CreateWindows();
    frmMain->show();
    frmMain->btnUpdateClick();
    frmMain->actShowMembershipsExecute();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    auto *grid = Child<QTableView>(window, "gridMemberships");
    // Reads the cells through the grid's own model by row, so the result has the order shown after
    // sorting and not the order of the list in the editor.
    const auto column = [&](int c) {
        QStringList cells;
        for (int row = 0; row < grid->model()->rowCount(); ++row)
            cells << grid->model()->index(row, c).data().toString();
        return cells;
    };
    grid->sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(column(1), (QStringList{"224.0.0.251", "239.1.0.2", "239.1.0.3", "239.1.0.10", "ff3e::2", "ff3e::10"}));
    grid->sortByColumn(1, Qt::DescendingOrder);
    EXPECT_EQ(column(1).front(), "ff3e::10");
    grid->sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(column(0), (QStringList{"1", "2", "3", "4", "5", "11"})) << "11 after 5, as a number";
}

TEST_F(FormMainTest, MembershipsWindowClosesWithEscapeOrCtrlWAndShowsCutCellsWhole)
{
    Settings stored;
    stored.multicast.groups = {"239.1.1.1 a label far too long for the narrow column it is given here, so it is cut"};
    ASSERT_EQ(stored.Write(dir.File("velmora.json")), 0);
    CreateWindows();
    frmMain->show();
    frmMain->btnUpdateClick();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    auto *grid = Child<QTableView>(window, "gridMemberships");
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        frmMain->actShowMembershipsExecute();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        // The grid has the focus when the keys are sent. A table might take such keys for itself,
        // so the window must close even with the focus inside it.
        grid->setFocus();
        QTest::keySequence(grid, keys);
        EXPECT_FALSE(window->isVisible());
    }

    // Rows take the style's height for one line of text, not the header's default.
    frmMain->actShowMembershipsExecute();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_LE(grid->rowHeight(0), grid->fontMetrics().height() + 8);

    // A cut cell gives its whole text as tool tip; a cell that fits gives none.
    grid->setColumnWidth(7, 60);
    // Sends the viewport the event that a resting mouse pointer causes, aimed at the middle of the
    // cell in row 0. The result is the text of the tip that is shown, or nothing when there is
    // none. Column 0 fits, and column 7, the label, was just narrowed to 60 pixels.
    const auto tipAt = [&](int column) {
        QToolTip::hideText();
        const QRect cell = grid->visualRect(grid->model()->index(0, column));
        QHelpEvent help(QEvent::ToolTip, cell.center(), grid->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(grid->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tipAt(0), "") << "the line number fits";
    EXPECT_EQ(tipAt(7), "a label far too long for the narrow column it is given here, so it is cut");
    QToolTip::hideText();
}

TEST_F(FormMainTest, EveryInputListAndButtonHasAnAccessibleName)
{
    CreateWindows();
    frmMain->show();
    frmMain->actShowMembershipsExecute();
    frmMain->actShowLogExecute();
    // The dialog is shown directly and not through actShowSettingsExecute, so the test has to give
    // it the record before it appears.
    frmSettings->settings = &appSettings;
    frmSettings->show();
    frmAbout->show();
    QApplication::processEvents();
    auto *report = frmMain->findChild<TfrmJoinReport *>("frmJoinReport");
    report->show();
    QWidget *windowsShown[] = {frmMain, frmMain->findChild<TfrmMemberships *>("frmMemberships"), frmLog, frmSettings,
                               frmAbout, report};
    int checked = 0;
    for (QWidget *window : windowsShown) {
        SCOPED_TRACE(window->objectName().toStdString());
        for (QWidget *widget : window->findChildren<QWidget *>()) {
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget)
                                 || qobject_cast<QPlainTextEdit *>(widget) || qobject_cast<QComboBox *>(widget)
                                 || qobject_cast<QAbstractSpinBox *>(widget)
                                 || qobject_cast<QAbstractItemView *>(widget)
                                 || (qobject_cast<QLabel *>(widget) && widget->focusPolicy() != Qt::NoFocus);
            // Parts of another control (a spin box's field, a table's header) speak through it.
            const bool part = qobject_cast<QAbstractSpinBox *>(widget->parentWidget())
                              || qobject_cast<QAbstractItemView *>(widget->parentWidget())
                              || (qobject_cast<QAbstractScrollArea *>(widget->parentWidget()->parentWidget())
                                  && !qobject_cast<QPlainTextEdit *>(widget) && !qobject_cast<QAbstractItemView *>(widget))
                              || qobject_cast<QTabBar *>(widget->parentWidget());
            // findChildren also goes down into child windows, and the memberships and report
            // windows are children of the main window. Comparing window() makes each control count
            // under its own window only. Hidden controls are left out, as is a part whose name
            // comes from the control around it.
            if (!control || part || widget->window() != window || !widget->isVisible())
                continue;
            SCOPED_TRACE(widget->objectName().toStdString() + " " + widget->metaObject()->className());
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(accessible, nullptr);
            // The '&' only marks the access key and blanks say nothing, so a name made up of these
            // counts as no name.
            EXPECT_FALSE(accessible->text(QAccessible::Name).remove('&').trimmed().isEmpty());
            ++checked;
        }
    }
    // If the search by type found nothing, the loop would pass without a single check. The lower
    // limit turns that into a failure.
    EXPECT_GE(checked, 15) << "the controls were found";
    report->close();
    frmAbout->close();
    frmSettings->close();
}

// The access key of a control's text: the letter after a single '&'.
QChar Mnemonic(const QString &text)
{
    // "&&" stands for a shown ampersand and is skipped as a pair. In "R&&D &Save" the loop steps
    // over both signs at 1 and 2, goes on to the single one and returns 's'. The letter is made
    // lower case so that "&S" and "&s" clash. An '&' at the very end has no letter after it, and
    // the loop stops before it. Text without an access key gives a null character.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return {};
}

// Every window's access keys, each once: the buttons' and check boxes',
// the labels' that lead to a control, the tabs' and the menu bar's.
TEST_F(FormMainTest, EveryWindowsAccessKeysAreUnique)
{
    CreateWindows();
    frmMain->show();
    QWidget *windowsShown[] = {frmMain,
                               frmMain->findChild<TfrmMemberships *>("frmMemberships"),
                               frmLog,
                               frmSettings,
                               frmAbout,
                               frmMain->findChild<TfrmJoinReport *>("frmJoinReport"),
                               frmMain->findChild<QWidget *>("frmDiagnosis")};
    int keys = 0;
    for (QWidget *window : windowsShown) {
        ASSERT_NE(window, nullptr);
        SCOPED_TRACE(window->objectName().toStdString());
        // A new map for each window, because an access key works within its own window, and two
        // windows may use the same letter.
        std::map<QChar, QString> taken;
        const auto take = [&](const QString &text) {
            const QChar key = Mnemonic(text);
            if (key.isNull())
                return;
            ++keys;
            // emplace leaves an existing entry alone and returns its place, so the message can
            // name both texts that claim the letter.
            const auto [at, fresh] = taken.emplace(key, text);
            EXPECT_TRUE(fresh) << "Alt+" << QString(key).toStdString() << ": \"" << at->second.toStdString()
                               << "\" and \"" << text.toStdString() << "\"";
        };
        for (QWidget *widget : window->findChildren<QWidget *>()) {
            if (widget->window() != window)
                continue;
            // A label takes part only when it has a buddy, since without one its letter leads to
            // no control. Unlike the check of the accessible names, visibility is not asked for:
            // the windows other than the main one need not be shown, and controls on a tab at the
            // back count as well.
            if (auto *button = qobject_cast<QAbstractButton *>(widget))
                take(button->text());
            else if (auto *label = qobject_cast<QLabel *>(widget); label && label->buddy())
                take(label->text());
            else if (auto *tabs = qobject_cast<QTabBar *>(widget))
                for (int i = 0; i < tabs->count(); ++i)
                    take(tabs->tabText(i));
            else if (auto *bar = qobject_cast<QMenuBar *>(widget))
                for (QAction *menu : bar->actions())
                    take(menu->text());
        }
    }
    EXPECT_GE(keys, 20) << "the access keys were found";
}

// Ctrl+W closes the log window; Shift+F10 and the Menu key open the
// memberships table's context menu; the windows that are plain widgets
// say they are windows; the log-lines list is named by its label.
TEST_F(FormMainTest, KeysAndAccessibilityOfTheOtherWindows)
{
    CreateWindows();
    frmMain->show();
    frmMain->actShowLogExecute();
    QApplication::setActiveWindow(frmLog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(frmLog));
    QTest::keyClick(Child<QWidget>(frmLog, "redMain"), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(frmLog->isVisible());

    frmMain->actShowMembershipsExecute();
    auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
    auto *grid = Child<QTableView>(window, "gridMemberships");
    // The single row comes from the start-up join of the default group, so the wait also makes
    // sure there is a row on which to open the menu.
    ASSERT_TRUE(ProcessUntil([&] { return grid->model()->rowCount() == 1; }));
    for (const QKeySequence &keys : {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        // The menu closed last time leaves the activation to the event loop.
        ProcessUntil([] { return !QApplication::activePopupWidget(); }, 500);
        QApplication::setActiveWindow(window);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        grid->setFocus();
        grid->setCurrentIndex(grid->model()->index(0, 1));
        QStringList items;
        // Fires while the menu is open, notes its items and closes it. The timer must be set
        // before the keys are sent: if the menu runs an event loop of its own, the key call does
        // not return until the menu is closed. If it does not, the wait after the keys gives the
        // timer its time.
        QTimer::singleShot(50, [&] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                for (QAction *action : menu->actions())
                    items << action->text();
                menu->close();
            }
        });
        QTest::keySequence(grid, keys);
        ProcessUntil([&] { return !items.isEmpty(); }, 1000);
        EXPECT_EQ(items, (QStringList{"&Copy", "&Diagnose"}));
    }

    // The element type is written out because the three pointers have different classes and no
    // common type could be deduced from them.
    for (QWidget *shown : std::initializer_list<QWidget *>{window, frmLog, frmMain}) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(shown);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Window) << shown->objectName().toStdString();
    }
    auto *lines = Child<QComboBox>(frmSettings, "cmbMaxUiLogLines");
    auto *label = Child<QLabel>(frmSettings, "lblUiCapacity");
    // The name spoken for the list must be the text of its label as a reader sees it, without the
    // '&' and without the colon at the end.
    QString spoken = label->text().remove('&');
    spoken.chop(1); // the colon
    EXPECT_EQ(QAccessible::queryAccessibleInterface(lines)->text(QAccessible::Name), spoken);
}

// Adds nothing to FormMainTest but a suite name of its own, under which the table of keys can be
// picked by a filter.
class FormMainKeyTableTest : public FormMainTest {};

TEST_F(FormMainKeyTableTest, KeysDoWhatTheirNamesSay)
{
    struct Case {
        const char *name;
        const char *focus; // the control that has the focus
        QKeySequence keys;
        std::function<bool()> done;
    };
    CreateWindows();
    frmMain->show();
    ASSERT_TRUE(ProcessUntil([&] { return api.memberships.size() == 1; })) << "the start-up join";
    // The cases share one window and build on each other, so their order counts. The start-up join
    // opened socket 1, Return makes it 2 and Alt+J makes it 3; a case put in between that joins
    // would shift the numbers. Ctrl+Q must stay last because it closes the window.
    const Case cases[] = {
        {"Return in the bind address joins", "edBindAddress", QKeySequence(Qt::Key_Return),
         [&] { return api.created.size() == 2; }},
        {"Alt+J joins", "memoGroups", QKeySequence(Qt::ALT | Qt::Key_J), [&] { return api.created.size() == 3; }},
        {"Alt+B goes to the bind address", "memoGroups", QKeySequence(Qt::ALT | Qt::Key_B),
         [&] { return QApplication::focusWidget() == BindField(); }},
        {"Alt+G goes to the groups", "edBindAddress", QKeySequence(Qt::ALT | Qt::Key_G),
         [&] { return QApplication::focusWidget() == GroupsField(); }},
        {"Ctrl+Q closes and saves", "memoGroups", QKeySequence(Qt::CTRL | Qt::Key_Q),
         [&] { return !frmMain->isVisible() && std::filesystem::exists(dir.File("velmora.json")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QApplication::setActiveWindow(frmMain);
        ASSERT_TRUE(QTest::qWaitForWindowActive(frmMain));
        QWidget *widget = Child<QWidget>(frmMain, c.focus);
        widget->setFocus();
        QTest::keySequence(widget, c.keys);
        EXPECT_TRUE(ProcessUntil(c.done, 2000));
    }
}

TEST_F(FormMainTest, NetworkChangeRejoinsFromTheEventLoopWithoutABox)
{
    auto *app = static_cast<TApplication *>(QApplication::instance());
    const auto original = app->errorReport;
    std::vector<QString> reported;
    app->errorReport = [&](const QString &text) { reported.push_back(text); };
    // A real descriptor for the notifier: the fake's batches are read when it is readable.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Passes the calls on to the fake but puts a real pipe where the netlink socket would be,
    // because the program's notifier can wake only on a descriptor of the system. One byte in the
    // pipe stands for one batch waiting in the fake.
    struct FakeOnPipe final : CNetlinkApi {
        FakeNetlinkApi &fake;
        int readEnd;
        FakeOnPipe(FakeNetlinkApi &fake, int readEnd) : fake(fake), readEnd(readEnd) {}
        int Open(int &fd, unsigned groups) override
        {
            // The fake is opened as well, so that it knows of the call, and its descriptor is then
            // replaced by the reading end of the pipe.
            fake.Open(fd, groups);
            fd = readEnd;
            return 0;
        }
        int Receive(int fd, void *buffer, size_t size, size_t &received) override
        {
            char byte;
            // Takes one byte for one batch. When the pipe is empty, the read on the non-blocking
            // descriptor fails and EAGAIN tells the caller that nothing more is waiting. With a
            // blocking pipe the program would hang in this read.
            if (::read(fd, &byte, 1) != 1)
                return EAGAIN;
            return fake.Receive(fd, buffer, size, received);
        }
        int OpenRequest(int &fd) override { return fake.OpenRequest(fd); }
        int Send(int fd, const void *data, size_t size) override { return fake.Send(fd, data, size); }
        // The pipe belongs to the test, which closes both ends itself. Closing it here too would
        // close the same descriptor twice.
        int Close(int) override { return 0; }
        std::vector<InterfaceAddress> IPv4Addresses() override { return fake.IPv4Addresses(); }
        std::string InterfaceName(unsigned index) override { return fake.InterfaceName(index); }
    } onPipe(netlink, pipe[0]);
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);

    CreateWindows(&onPipe);
    frmMain->show();
    ASSERT_TRUE(ProcessUntil([&] { return api.memberships.size() == 1; }));
    const size_t sockets = api.created.size();

    api.memberships.clear(); // the interface went, and its memberships with it
    api.bindError = EADDRNOTAVAIL; // a refused bind of the program's own join opens no box
    // About the device the fake's table lists the membership on: only such changes matter.
    netlink.batches.push_back(FakeNetlinkApi::LinkMessage(RTM_DELLINK, 2, 0));
    // The batch is queued before the byte is written. The other way round, the descriptor could be
    // readable while the fake had nothing to give.
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    // The bind is still refused, so no membership can show the attempt. A further socket does: the
    // program tried to join again by itself.
    ASSERT_TRUE(ProcessUntil([&] { return api.created.size() > sockets; }, 3000));
    api.bindError = 0;
    netlink.batches.push_back(FakeNetlinkApi::LinkMessage(RTM_NEWLINK, 2, IFF_UP | IFF_RUNNING));
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    // With the bind allowed again and the device reported as up and running, the rejoin succeeds.
    // Both lists of messages must still be empty, since nobody asked for these joins and a box
    // would interrupt the user.
    ASSERT_TRUE(ProcessUntil([&] { return api.memberships.size() == 1; }, 3000));
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(Child<QLabel>(frmMain, "lblMemberships")->text(), "1 of 1 group joined");
    // The windows go first, because they still use onPipe and watch its descriptor. Only after
    // that are the two ends of the pipe closed.
    windows.reset();
    ::close(pipe[0]);
    ::close(pipe[1]);
    app->errorReport = original;
}

TEST_F(FormMainTest, DestroyingTheWindowClosesTheSocketAndTheLogger)
{
    CreateWindows();
    frmMain->btnUpdateClick();
    ASSERT_EQ(api.open.size(), 1u);
    // Destroys the windows without a close, so the socket and the logger must be released by
    // destruction alone and not by the handler of the close.
    windows.reset();
    EXPECT_TRUE(api.open.empty());
    EXPECT_FALSE(CSingleton<CLog>::HasInstance());
}

TEST_F(FormMainTest, FileThatCouldNotBeReadIsReportedOnceAndKeptAtTheClose)
{
    const std::string name = dir.File("velmora.json");
    // The comma between the two groups is missing. In the second line the '[' is character 27, the
    // first string fills 28 to 38 and a blank follows, so the parser meets the next quotation mark
    // at column 40. The message is expected to name that place; editing this text moves the
    // column.
    const std::string damaged = "{\n  \"multicast\": {\"groups\": [\"239.1.1.1\" \"239.1.1.2\"]}\n}\n";
    WriteFile(name, damaged);
    CreateWindows();
    frmMain->show();
    ASSERT_TRUE(ProcessUntil([&] { return !warnings.empty(); }));
    EXPECT_EQ(warnings[0].caption, "Velmora");
    const QString text = warnings[0].text;
    EXPECT_TRUE(text.contains(QString::fromStdString(name))) << text.toStdString();
    EXPECT_TRUE(text.contains("line 2, column 40: Missing ',' or ']' in array declaration")) << text.toStdString();
    EXPECT_TRUE(text.contains("runs with default settings")) << text.toStdString();
    // The start-up join goes on with what the record holds.
    ASSERT_TRUE(ProcessUntil([&] { return !api.memberships.empty(); }));
    // The damaged file gives no groups at all, not even the first one, which could still be read.
    // The record keeps its defaults and the start-up join uses them.
    EXPECT_EQ(api.memberships[0].group, "224.0.1.75");
    frmMain->hide();
    frmMain->show();
    // Hiding and showing the window again must not bring the box back. The short wait gives a
    // second box time to appear before they are counted.
    ProcessUntil([] { return false; }, 100);
    EXPECT_EQ(warnings.size(), 1u) << "one box per run";

    frmMain->close();
    frmLog->tmrUpdateTimer();
    const QString log = ViewText();
    EXPECT_TRUE(log.contains(QString::fromStdString("Could not read the settings file " + name + " (line 2, column 40: ")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QString::fromStdString("Kept the unreadable settings file as " + name + ".bak")))
        << log.toStdString();
    // The close writes a new settings file in the same place, so the damaged text has to be moved
    // aside first and must be found unchanged in the ".bak" file. The new file holds the default
    // list.
    EXPECT_EQ(ReadFile(name + ".bak"), damaged);
    EXPECT_EQ(SavedSettings().multicast.groups, std::vector<std::string>{"224.0.1.75"});
}

// A file cut in the middle of its group list: "Recover groups…" puts the
// strings it still holds whole into the editor, says in the status bar
// that they are not joined, and leaves the start-up join of the defaults.
TEST_F(FormMainTest, RecoverGroupsTakesTheDamagedFilesReadableGroupsIntoTheEditor)
{
    const std::string name = dir.File("velmora.json");
    WriteFile(name, "{\n  \"frmMain\": {\"AppWidth\": 400},\n  \"multicast\": {\n    \"bindAddress\": \"0.0.0.0\",\n"
                    "    \"groups\": [\n      \"239.1.1.1\",\n      \"239.1.1.\\u0032\",\n      \"ff3e::8000:1\",\n"
                    "      \"239.1.1.");
    QString asked;
    // Answers the question with yes in place of a real box and keeps its text. It is set before
    // the windows are shown, since the question comes up by itself soon after.
    askRecover = [&](const QString &text, const QString &) {
        asked = text;
        return true;
    };
    CreateWindows();
    frmMain->show();
    auto *memo = Child<QPlainTextEdit>(frmMain, "memoGroups");
    ASSERT_TRUE(ProcessUntil([&] { return !asked.isEmpty(); }));
    EXPECT_TRUE(asked.contains("Recover groups")) << asked.toStdString();
    EXPECT_EQ(TextToGroups(memo->toPlainText()), (std::vector<std::string>{"239.1.1.1", "239.1.1.2", "ff3e::8000:1"}));
    const QString status = Child<QStatusBar>(frmMain, "StatusBar")->currentMessage();
    EXPECT_TRUE(status.contains("Recovered 3 groups")) << status.toStdString();
    EXPECT_TRUE(status.contains("not joined")) << status.toStdString();
    ASSERT_TRUE(ProcessUntil([&] { return !api.memberships.empty(); }));
    // The recovered groups stand in the editor but not in the record, and the start-up join reads
    // the record. That is why one membership, the default group, is expected here and not three.
    EXPECT_EQ(api.memberships.size(), 1u);
    EXPECT_EQ(api.memberships[0].group, "224.0.1.75");
    // The user's join takes the recovered list, and the status bar says what is joined again.
    frmMain->btnUpdateClick();
    EXPECT_TRUE(Child<QStatusBar>(frmMain, "StatusBar")->currentMessage().isEmpty());
    EXPECT_EQ(appSettings.multicast.groups, (std::vector<std::string>{"239.1.1.1", "239.1.1.2", "ff3e::8000:1"}));
}

// A damaged file gone while the box asked: nothing to recover, and the
// editor keeps the list it shows instead of an empty one.
TEST_F(FormMainTest, RecoverGroupsFromAFileGoneMeanwhileKeepsTheList)
{
    const std::string name = dir.File("velmora.json");
    WriteFile(name, "{\n  \"multicast\": {\n    \"groups\": [\n      \"239.1.1.1\",\n      \"239.1.");
    bool asked = false;
    // Removes the file while the question is open and then says yes, so the recovery starts with a
    // file that existed when the question was asked and is gone when it is read.
    askRecover = [&](const QString &, const QString &) {
        asked = true;
        std::filesystem::remove(name);
        return true;
    };
    CreateWindows();
    frmMain->show();
    auto *memo = Child<QPlainTextEdit>(frmMain, "memoGroups");
    ASSERT_TRUE(ProcessUntil([&] { return asked; }));
    EXPECT_EQ(TextToGroups(memo->toPlainText()), std::vector<std::string>{"224.0.1.75"});
    const QString status = Child<QStatusBar>(frmMain, "StatusBar")->currentMessage();
    EXPECT_TRUE(status.startsWith("Cannot recover groups: ")) << status.toStdString();
}

// A FIFO at the settings path is refused unread, and the box does not
// promise a backup that the close will never make.
TEST_F(FormMainTest, SettingsPathThatIsNoFileIsNeitherKeptNorPromisedABackup)
{
    const std::string name = dir.File("velmora.json");
    // Opening a FIFO for reading can block until somebody writes to it, which would freeze the
    // program at its start. The path must therefore be recognised as no regular file before
    // anything is read from it.
    ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    CreateWindows();
    frmMain->show();
    ASSERT_TRUE(ProcessUntil([&] { return !warnings.empty(); }));
    const QString text = warnings[0].text;
    EXPECT_TRUE(text.contains("a FIFO, not a regular file")) << text.toStdString();
    EXPECT_TRUE(text.contains("does not write there")) << text.toStdString();
    EXPECT_FALSE(text.contains(".bak")) << text.toStdString();
    frmMain->CloseQuietly();
    EXPECT_TRUE(std::filesystem::is_fifo(name)) << "the FIFO stays what it is";
    EXPECT_FALSE(std::filesystem::exists(name + ".bak"));
}

// What the process writes to its standard error while it lives.
TEST_F(FormMainTest, FailedSaveIsReportedAndOnlyAUserCloseAsks)
{
    struct Case {
        const char *name;
        std::function<void()> close;
        bool asks;
    };
    // The first two are ways for a user to close the window and may ask what to do. The third has
    // nobody there to answer, so it must close without a question and leave the failure to the log
    // and the standard error.
    const Case cases[] = {
        {"close box", [] { frmMain->close(); }, true},
        {"Exit", [] { Child<QAction>(frmMain, "FileExit")->trigger(); }, true},
        {"signal or session end", [] { frmMain->CloseQuietly(); }, false},
    };
    // A folder where the file should be: every save fails.
    const std::string name = dir.File("velmora.json");
    std::filesystem::create_directory(name);
    const std::string reason = "Is a directory";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        appSettings = Settings();
        std::vector<Warning> asked;
        askSaveFailure = [&](const QString &text, const QString &caption) {
            asked.push_back({text, caption});
            return TfrmMain::SaveFailureAnswer::CloseWithoutSaving;
        };
        CreateWindows();
        frmMain->show();
        // The capture begins right before the close and ends right after it, so the exact
        // comparison below covers what the close wrote and nothing else: one line, once.
        StderrCapture capture(dir.File("stderr.txt"));
        c.close();
        const std::string errors = capture.Stop();
        EXPECT_FALSE(frmMain->isVisible()) << "the window closes";
        EXPECT_EQ(errors, "velmora: could not save the settings to " + name + ": " + reason + "\n");
        frmLog->tmrUpdateTimer();
        const std::vector<std::string> messages = Messages(ViewText().toStdString());
        // Needed before back(), which is undefined on an empty list.
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Could not save the settings to " + name + ": " + reason);
        ASSERT_EQ(asked.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(asked[0].caption, "Velmora");
            EXPECT_TRUE(asked[0].text.contains(QString::fromStdString(name)));
            EXPECT_TRUE(asked[0].text.contains(QString::fromStdString(reason)));
        }
        DestroyWindows();
    }
}

TEST_F(FormMainTest, EachAnswerToAFailedSaveDoesWhatItSays)
{
    using Answer = TfrmMain::SaveFailureAnswer;
    struct Case {
        const char *name;
        Answer answer;
        bool closes;
        const char *savedTo; // the file that holds the edits afterwards, or none
    };
    const Case cases[] = {
        {"Retry after the cause is mended", Answer::Retry, true, "velmora.json"},
        {"Save As another file", Answer::SaveAs, true, "elsewhere.json"},
        {"Close Without Saving", Answer::CloseWithoutSaving, true, nullptr},
        {"Cancel", Answer::Cancel, false, nullptr},
    };
    const std::string name = dir.File("velmora.json");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last round may have left either a file or a folder at this path, and remove_all
        // takes both. The folder is then made anew, so the first save of each round fails.
        std::filesystem::remove_all(name);
        std::filesystem::remove(dir.File("elsewhere.json"));
        std::filesystem::create_directory(name);
        appSettings = Settings();
        int asked = 0;
        askSaveFailure = [&](const QString &, const QString &) {
            // The second question is answered by giving up, so no case loops.
            if (asked++ > 0)
                return Answer::CloseWithoutSaving;
            // For Retry the cause is removed while the question is open. The save that follows the
            // answer then succeeds, and the count of 1 below shows that no second question was
            // needed.
            if (c.answer == Answer::Retry)
                std::filesystem::remove(name);
            return c.answer;
        };
        askSaveAs = [&](const QString &current) {
            EXPECT_EQ(current.toStdString(), name);
            return QString::fromStdString(dir.File("elsewhere.json"));
        };
        CreateWindows();
        frmMain->show();
        GroupsField()->setPlainText("239.4.4.4");
        frmMain->close();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(frmMain->isVisible(), !c.closes);
        // Where a file is expected, it must hold the edited group, so the text reached it through
        // the save that followed the answer. In the other two cases the second file must not
        // exist.
        if (c.savedTo) {
            Settings saved;
            ASSERT_EQ(saved.Read(dir.File(c.savedTo), {1920, 1080}), 0);
            EXPECT_EQ(saved.multicast.groups, std::vector<std::string>{"239.4.4.4"});
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere.json")));
        }
        if (!c.closes) {
            EXPECT_EQ(GroupsField()->toPlainText(), "239.4.4.4") << "the edits stay in the window";
        }
        DestroyWindows();
    }
}

TEST_F(FormMainTest, CloseAsRootFollowsNoLinkAnotherUserPlantedInAStickyFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: a link of another user needs root to set up";
    // The test folder made a /tmp of its own: sticky and everyone's to write.
    const std::string secret = dir.File("secret.json");
    const std::string name = dir.File("velmora.json");
    WriteFile(secret, "root only");
    ::chmod(secret.c_str(), 0600);
    ASSERT_EQ(::symlink(secret.c_str(), name.c_str()), 0);
    // lchown gives the link itself to the other user; chown would follow it and change the owner
    // of the target. The folder then gets the sticky bit and write access for everyone, the mode
    // of a shared folder such as /tmp.
    ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir.path.c_str(), 01777), 0);
    appSettings = Settings();
    QString asked;
    askSaveFailure = [&](const QString &text, const QString &) {
        // The first question is answered with Save As. Should a second one come, it is answered by
        // giving up, so the test ends instead of asking again and again.
        if (!asked.isEmpty())
            return TfrmMain::SaveFailureAnswer::CloseWithoutSaving;
        asked = text;
        return TfrmMain::SaveFailureAnswer::SaveAs;
    };
    askSaveAs = [&](const QString &) { return QString::fromStdString(dir.File("elsewhere.json")); };
    CreateWindows();
    frmMain->show();
    GroupsField()->setPlainText("239.4.4.4");
    frmMain->close();
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_TRUE(asked.contains("is a link that another user made in a folder everyone may write to")) << asked.toStdString();
    EXPECT_FALSE(frmMain->isVisible());
    // The target must keep its text and the link must still be a link, so the close has neither
    // written through it nor replaced it. The edits are found in the other file that was chosen.
    EXPECT_EQ(ReadFile(secret), "root only");
    EXPECT_TRUE(std::filesystem::is_symlink(name));
    Settings saved;
    ASSERT_EQ(saved.Read(dir.File("elsewhere.json"), {1920, 1080}), 0);
    EXPECT_EQ(saved.multicast.groups, std::vector<std::string>{"239.4.4.4"});
    DestroyWindows();
}

TEST_F(FormMainTest, FailedSaveBoxOffersTheFourAnswers)
{
    const std::string name = dir.File("velmora.json");
    std::filesystem::create_directory(name);
    CreateWindows();
    frmMain->show();
    QStringList buttons;
    QString title;
    QString text;
    // No answer function is set here, so the real box opens, and it blocks inside close(). The
    // timer is queued beforehand and runs in the box's own event loop, where the box is the active
    // modal widget. It must also end the box, or close() would not return.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        // An access key may be marked with '&' in a button's text, so the sign is removed before
        // the comparison. Sorting makes the check independent of the button order, which differs
        // between desktop styles.
        for (QAbstractButton *button : box->buttons())
            buttons << button->text().remove('&');
        // Escape is Cancel.
        QTest::keyClick(box, Qt::Key_Escape);
    });
    frmMain->close();
    EXPECT_TRUE(frmMain->isVisible()) << "Escape keeps the window open";
    EXPECT_EQ(title, "Velmora");
    EXPECT_TRUE(text.contains(QString::fromStdString(name))) << text.toStdString();
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Cancel", "Close Without Saving", "Retry", "Save As\u2026"}));
    // The window is still open at this point. With the folder gone, a later save is no longer
    // blocked by it.
    std::filesystem::remove(name);
}

} // namespace
