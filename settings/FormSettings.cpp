#include "FormSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>

#include "CenterOnScreen.h"

TfrmSettings *frmSettings = nullptr;

TfrmSettings::TfrmSettings(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , pnlBottom(new QWidget(this))
    , btnApply(new QPushButton("Apply", pnlBottom))
    , btnCancel(new QPushButton("Cancel", pnlBottom))
    , pages(new QTabWidget(this))
    , tsGeneral(new QWidget)
    , tsLogging(new QWidget)
    , chbAlwaysOnTop(new QCheckBox("Window always on top", tsGeneral))
    , chbLogToFile(new QCheckBox("Log to file", tsLogging))
    , lblUiCapacity(new QLabel("Visible (buffered) log lines in log window:", tsLogging))
    , cmbMaxUiLogLines(new QComboBox(tsLogging))
{
    setObjectName("frmSettings");
    setWindowTitle("Settings");
    QFont font("Tahoma");
    font.setPointSize(8);
    setFont(font);
    setFixedSize(341, 251);

    pnlBottom->setObjectName("pnlBottom");
    btnApply->setObjectName("btnApply");
    btnCancel->setObjectName("btnCancel");
    pages->setObjectName("pages");
    tsGeneral->setObjectName("tsGeneral");
    tsLogging->setObjectName("tsLogging");
    chbAlwaysOnTop->setObjectName("chbAlwaysOnTop");
    chbLogToFile->setObjectName("chbLogToFile");
    lblUiCapacity->setObjectName("lblUiCapacity");
    cmbMaxUiLogLines->setObjectName("cmbMaxUiLogLines");

    pages->setGeometry(0, 0, 341, 214);
    pages->addTab(tsGeneral, "General");
    pages->addTab(tsLogging, "Logging");
    chbAlwaysOnTop->setGeometry(3, 3, 325, 17);
    cmbMaxUiLogLines->setGeometry(216, 23, 111, 21);
    chbLogToFile->setGeometry(5, 3, 325, 17);
    lblUiCapacity->move(5, 26);
    cmbMaxUiLogLines->setEditable(false);
    cmbMaxUiLogLines->addItems({"100", "200", "500", "1000", "2000", "5000", "10000"});

    pnlBottom->setGeometry(0, 251 - 37, 341, 37);
    btnApply->setGeometry(177, 6, 75, 25);
    btnCancel->setGeometry(258, 6, 75, 25);
    // Neither button answers Enter.
    for (QPushButton *button : {btnApply, btnCancel}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    setTabOrder(pages, cmbMaxUiLogLines);
    setTabOrder(cmbMaxUiLogLines, chbLogToFile);
    setTabOrder(chbLogToFile, btnApply);
    setTabOrder(btnApply, btnCancel);

    // QDialog already rejects on Escape; the shortcut makes it hold whichever
    // control has the focus, an open drop-down list aside.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &TfrmSettings::btnCancelClick);

    connect(chbAlwaysOnTop, &QCheckBox::clicked, this, &TfrmSettings::chbAlwaysOnTopClick);
    // activated is the user's pick only, never a selection made by code.
    connect(cmbMaxUiLogLines, &QComboBox::activated, this, &TfrmSettings::cmbMaxUiLogLinesChange);
    connect(btnApply, &QPushButton::clicked, this, &TfrmSettings::btnApplyClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmSettings::btnCancelClick);
    CenterOnScreen(this);
}

void TfrmSettings::showEvent(QShowEvent *event)
{
    tmpSettings = *settings;
    chbAlwaysOnTop->setChecked(tmpSettings.frmMain.AlwaysOnTop);
    chbLogToFile->setChecked(tmpSettings.Logging.LogToFile);

    // The smallest offered limit that is not below the stored one.
    cmbMaxUiLogLines->setCurrentIndex(-1);
    for (int i = 0; i < cmbMaxUiLogLines->count(); ++i) {
        if (cmbMaxUiLogLines->itemText(i).toUInt() >= tmpSettings.Logging.MaxUiLogLines) {
            cmbMaxUiLogLines->setCurrentIndex(i);
            break;
        }
    }
    if (cmbMaxUiLogLines->currentIndex() < 0)
        cmbMaxUiLogLines->setCurrentIndex(cmbMaxUiLogLines->count() - 1);
    QDialog::showEvent(event);
}

void TfrmSettings::chbAlwaysOnTopClick()
{
    tmpSettings.frmMain.AlwaysOnTop = chbAlwaysOnTop->isChecked();
}

void TfrmSettings::cmbMaxUiLogLinesChange()
{
    tmpSettings.Logging.MaxUiLogLines = cmbMaxUiLogLines->currentText().toUInt();
}

void TfrmSettings::btnApplyClick()
{
    tmpSettings.Logging.LogToFile = chbLogToFile->isChecked();
    *settings = tmpSettings;
    reject();
}

void TfrmSettings::btnCancelClick()
{
    reject();
}
