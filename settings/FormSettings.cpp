#include "FormSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QVBoxLayout>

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

    // Layouts, so that the desktop's font decides the room each text gets;
    // at the default font the dialog keeps its designed size.
    pages->addTab(tsGeneral, "General");
    pages->addTab(tsLogging, "Logging");
    auto *general = new QVBoxLayout(tsGeneral);
    general->setContentsMargins(3, 3, 3, 3);
    general->addWidget(chbAlwaysOnTop);
    general->addStretch();

    cmbMaxUiLogLines->setEditable(false);
    cmbMaxUiLogLines->addItems({"100", "200", "500", "1000", "2000", "5000", "10000"});
    cmbMaxUiLogLines->setMinimumWidth(111);
    auto *logging = new QVBoxLayout(tsLogging);
    logging->setContentsMargins(5, 3, 8, 3);
    logging->addWidget(chbLogToFile);
    auto *capacity = new QHBoxLayout;
    capacity->addWidget(lblUiCapacity);
    capacity->addStretch();
    capacity->addWidget(cmbMaxUiLogLines);
    logging->addLayout(capacity);
    logging->addStretch();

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
    setFixedSize(sizeHint().expandedTo(QSize(341, 251)));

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
