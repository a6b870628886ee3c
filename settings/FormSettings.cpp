/*
 * A settings dialog with two pages that edits tmpSettings, a copy of the caller's record. Showing
 * the dialog copies the record and fills the controls from it; the handlers then change the copy,
 * and only btnApplyClick writes it back. The caller therefore sets `settings`, and logFileName if
 * there is one, before the dialog is shown. The log size travels in bytes in the record and in MiB
 * in the spin box, with BytesToMiB and MiBToBytes between them.
 */
#include "FormSettings.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QPushButton>
#include <QShortcut>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QVBoxLayout>

#include "CenterOnScreen.h"

TfrmSettings *frmSettings = nullptr;

// Members are initialised in the order the class declares them, so pnlBottom and the pages must
// stay declared ahead of the controls that take them as parent. The two pages start without a
// parent; addTab gives them to the tab widget, which then deletes them.
TfrmSettings::TfrmSettings(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , pnlBottom(new QWidget(this))
    , btnApply(new QPushButton("&Apply", pnlBottom))
    , btnCancel(new QPushButton("&Cancel", pnlBottom))
    , pages(new QTabWidget(this))
    , tsGeneral(new QWidget)
    , tsLogging(new QWidget)
    , chbAlwaysOnTop(new QCheckBox("Window always on &top", tsGeneral))
    , chbNotifications(new QCheckBox("Desktop &notifications when groups fall silent or go missing", tsGeneral))
    , chbLogToFile(new QCheckBox("&Log to file", tsLogging))
    , lblUiCapacity(new QLabel("&Visible (buffered) log lines in log window:", tsLogging))
    , cmbMaxUiLogLines(new QComboBox(tsLogging))
    , lblMaxFileSize(new QLabel("Log file si&ze limit:", tsLogging))
    , spnMaxFileSize(new QDoubleSpinBox(tsLogging))
    , lblLogFile(new QLabel("Log &file:", tsLogging))
    , edLogFile(new QLineEdit(tsLogging))
    , btnOpenLogFolder(new QPushButton("Op&en Folder", tsLogging))
{
    // Qt's findChild and style sheets find widgets by these names, so renaming one can break a
    // lookup without a compile error.
    setObjectName("frmSettings");
    setWindowTitle("Settings");

    pnlBottom->setObjectName("pnlBottom");
    btnApply->setObjectName("btnApply");
    btnCancel->setObjectName("btnCancel");
    pages->setObjectName("pages");
    tsGeneral->setObjectName("tsGeneral");
    tsLogging->setObjectName("tsLogging");
    chbAlwaysOnTop->setObjectName("chbAlwaysOnTop");
    chbNotifications->setObjectName("chbNotifications");
    chbLogToFile->setObjectName("chbLogToFile");
    lblUiCapacity->setObjectName("lblUiCapacity");
    cmbMaxUiLogLines->setObjectName("cmbMaxUiLogLines");
    lblMaxFileSize->setObjectName("lblMaxFileSize");
    spnMaxFileSize->setObjectName("spnMaxFileSize");
    lblLogFile->setObjectName("lblLogFile");
    edLogFile->setObjectName("edLogFile");
    btnOpenLogFolder->setObjectName("btnOpenLogFolder");
    // The default opener, which a caller can replace once the dialog is constructed.
    openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };

    // Layouts, so that the desktop's font decides the room each text gets;
    // at the default font the dialog keeps its designed size.
    pages->addTab(tsGeneral, "&General");
    pages->addTab(tsLogging, "L&ogging");
    auto *general = new QVBoxLayout(tsGeneral);
    general->setContentsMargins(3, 3, 3, 3);
    general->addWidget(chbAlwaysOnTop);
    general->addWidget(chbNotifications);
    general->addStretch();

    // With no free typing, the current text is one of the items below, and toUInt can parse it.
    cmbMaxUiLogLines->setEditable(false);
    // Keep these ascending: showEvent takes the first item that is large enough.
    cmbMaxUiLogLines->addItems({"100", "200", "500", "1000", "2000", "5000", "10000"});
    cmbMaxUiLogLines->setMinimumWidth(111);
    // 0 stands for no limit; the loader keeps the stored value within 1 GiB.
    spnMaxFileSize->setRange(0, BytesToMiB(Settings::MaxFileSizeLimit));
    // Two decimals match the rounding in BytesToMiB; one step of the last digit is about 10 KiB.
    spnMaxFileSize->setDecimals(2);
    spnMaxFileSize->setSuffix(" MiB");
    // Qt shows this text in place of the number when the value is at the minimum, here 0.
    spnMaxFileSize->setSpecialValueText("No limit");
    spnMaxFileSize->setMinimumWidth(111);
    edLogFile->setReadOnly(true);
    // A buddy takes the focus when the label's Alt key is pressed, which a label cannot do for
    // itself.
    lblUiCapacity->setBuddy(cmbMaxUiLogLines);
    lblMaxFileSize->setBuddy(spnMaxFileSize);
    lblLogFile->setBuddy(edLogFile);
    auto *logging = new QGridLayout(tsLogging);
    logging->setContentsMargins(5, 3, 8, 3);
    logging->addWidget(chbLogToFile, 0, 0, 1, 3);
    logging->addWidget(lblUiCapacity, 1, 0, 1, 2);
    logging->addWidget(cmbMaxUiLogLines, 1, 2);
    logging->addWidget(lblMaxFileSize, 2, 0, 1, 2);
    logging->addWidget(spnMaxFileSize, 2, 2);
    logging->addWidget(lblLogFile, 3, 0);
    logging->addWidget(edLogFile, 3, 1, 1, 2);
    logging->addWidget(btnOpenLogFolder, 4, 2);
    logging->setColumnStretch(1, 1);
    // Row 5 holds no widget and takes the spare height, which keeps the rows above it together at
    // the top.
    logging->setRowStretch(5, 1);

    // What a screen reader says for each control: its label's text.
    const std::pair<QWidget *, const char *> spoken[] = {
        {chbAlwaysOnTop, "Window always on top"},
        {chbNotifications, "Desktop notifications when groups fall silent or go missing"},
        {chbLogToFile, "Log to file"},
        {cmbMaxUiLogLines, "Visible (buffered) log lines in log window"}, {spnMaxFileSize, "Log file size limit"},
        {edLogFile, "Log file"}, {btnOpenLogFolder, "Open the log file's folder"},
        {btnApply, "Apply"}, {btnCancel, "Cancel"}, {pages, "Settings pages"},
    };
    for (const auto &[widget, name] : spoken)
        widget->setAccessibleName(name);

    auto *buttons = new QHBoxLayout(pnlBottom);
    buttons->setContentsMargins(8, 6, 8, 6);
    buttons->addStretch();
    for (QPushButton *button : {btnApply, btnCancel}) {
        button->setMinimumSize(75, 25);
        buttons->addWidget(button);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pages);
    layout->addWidget(pnlBottom);
    // Measured once every widget is in its layout. The hint can enlarge the dialog for a wide
    // font, but neither side goes below 341 by 251.
    setFixedSize(sizeHint().expandedTo(QSize(341, 251)));

    // Enter applies, from whichever control has the focus.
    btnCancel->setAutoDefault(false);
    // In a dialog, a focused auto-default button would take over Enter, so both buttons give that
    // up and Apply stays the default.
    btnApply->setAutoDefault(false);
    btnApply->setDefault(true);

    setTabOrder(pages, chbLogToFile);
    setTabOrder(chbLogToFile, cmbMaxUiLogLines);
    setTabOrder(cmbMaxUiLogLines, spnMaxFileSize);
    setTabOrder(spnMaxFileSize, edLogFile);
    setTabOrder(edLogFile, btnOpenLogFolder);
    setTabOrder(btnOpenLogFolder, btnApply);
    setTabOrder(btnApply, btnCancel);

    // QDialog already rejects on Escape; the shortcut makes it hold whichever
    // control has the focus, an open drop-down list aside.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &TfrmSettings::btnCancelClick);

    // clicked comes from the user and not from setChecked, so filling the boxes in showEvent does
    // not run these handlers.
    connect(chbAlwaysOnTop, &QCheckBox::clicked, this, &TfrmSettings::chbAlwaysOnTopClick);
    connect(chbNotifications, &QCheckBox::clicked, this, &TfrmSettings::chbNotificationsClick);
    // activated is the user's pick only, never a selection made by code.
    connect(cmbMaxUiLogLines, &QComboBox::activated, this, &TfrmSettings::cmbMaxUiLogLinesChange);
    // Unlike the signals above, valueChanged also fires when code sets the value, which is why
    // showEvent blocks it.
    connect(spnMaxFileSize, &QDoubleSpinBox::valueChanged, this, &TfrmSettings::spnMaxFileSizeChange);
    connect(btnOpenLogFolder, &QPushButton::clicked, this, &TfrmSettings::btnOpenLogFolderClick);
    connect(btnApply, &QPushButton::clicked, this, &TfrmSettings::btnApplyClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmSettings::btnCancelClick);
    CenterOnScreen(this);
}

void TfrmSettings::showEvent(QShowEvent *event)
{
    // A fresh copy drops edits left over from a dialog that was cancelled.
    tmpSettings = *settings;
    chbAlwaysOnTop->setChecked(tmpSettings.frmMain.AlwaysOnTop);
    chbNotifications->setChecked(tmpSettings.frmMain.Notifications);
    chbLogToFile->setChecked(tmpSettings.Logging.LogToFile);

    // The smallest offered limit that is not below the stored one.
    cmbMaxUiLogLines->setCurrentIndex(-1);
    // A stored 300 selects "500", and 500 selects "500" itself. Only the display moves up: the
    // copy keeps 300 until the user picks an item.
    for (int i = 0; i < cmbMaxUiLogLines->count(); ++i) {
        if (cmbMaxUiLogLines->itemText(i).toUInt() >= tmpSettings.Logging.MaxUiLogLines) {
            cmbMaxUiLogLines->setCurrentIndex(i);
            break;
        }
    }
    // A stored limit above 10000 matched nothing and shows the last item.
    if (cmbMaxUiLogLines->currentIndex() < 0)
        cmbMaxUiLogLines->setCurrentIndex(cmbMaxUiLogLines->count() - 1);
    {
        // Shown without a change: a limit that is no whole number of
        // hundredths of a MiB stays as stored unless the user edits it.
        const QSignalBlocker quiet(spnMaxFileSize);
        // For example, 1234567 bytes show as 1.18 MiB, which converts back to 1237320; without the
        // blocker, opening the dialog would change the copy.
        spnMaxFileSize->setValue(BytesToMiB(tmpSettings.Logging.MaxFileSize));
    }
    edLogFile->setText(logFileName);
    // Puts the cursor at the start, so a path too long for the field shows its beginning.
    edLogFile->setCursorPosition(0);
    btnOpenLogFolder->setEnabled(!logFileName.isEmpty());
    QDialog::showEvent(event);
}

// Rounds to hundredths: 1572864 bytes give 1.5. 1000 bytes would round to 0, which reads as no
// limit, so any positive size gives at least 0.01.
double TfrmSettings::BytesToMiB(int32_t bytes)
{
    const double mebibytes = bytes / 1048576.0;
    // A small limit never shows as "No limit".
    return bytes > 0 ? std::max(0.01, std::round(mebibytes * 100) / 100) : 0;
}

// Rounds to the nearest byte, so 2.5 gives 2621440. Negative input becomes 0.
int32_t TfrmSettings::MiBToBytes(double mebibytes)
{
    const double bytes = std::round(std::max(0.0, mebibytes) * 1048576.0);
    // The cap is applied while the value is still a double, since converting one beyond the
    // int32_t range is undefined.
    return static_cast<int32_t>(std::min<double>(bytes, Settings::MaxFileSizeLimit));
}

void TfrmSettings::spnMaxFileSizeChange()
{
    tmpSettings.Logging.MaxFileSize = MiBToBytes(spnMaxFileSize->value());
}

void TfrmSettings::btnOpenLogFolderClick()
{
    // The folder, not the file: a file manager opens it; the file may not exist yet.
    openUrl(QUrl::fromLocalFile(QFileInfo(logFileName).absolutePath()));
}

void TfrmSettings::chbNotificationsClick()
{
    tmpSettings.frmMain.Notifications = chbNotifications->isChecked();
}

void TfrmSettings::chbAlwaysOnTopClick()
{
    tmpSettings.frmMain.AlwaysOnTop = chbAlwaysOnTop->isChecked();
}

void TfrmSettings::cmbMaxUiLogLinesChange()
{
    tmpSettings.Logging.MaxUiLogLines = cmbMaxUiLogLines->currentText().toUInt();
}

// Copies the whole record back, so a change made to it elsewhere while the dialog was open is
// overwritten.
void TfrmSettings::btnApplyClick()
{
    // This box has no click handler, so its state is read here.
    tmpSettings.Logging.LogToFile = chbLogToFile->isChecked();
    *settings = tmpSettings;
    // Closes with the same result as Cancel; the caller cannot tell from it whether anything was
    // applied.
    reject();
}

void TfrmSettings::btnCancelClick()
{
    reject();
}
