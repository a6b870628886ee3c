#pragma once

#include <QDialog>

#include "Settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QWidget;

// Edits a working copy of the caller's record and writes it back on "Apply"
// only. Every way of closing gives the caller the same result, so the caller
// re-applies from the record whatever happened.
class TfrmSettings : public QDialog {
    Q_OBJECT

public:
    explicit TfrmSettings(QWidget *parent = nullptr);

    Settings *settings = nullptr;

    void chbAlwaysOnTopClick();
    void cmbMaxUiLogLinesChange();
    void btnApplyClick();
    void btnCancelClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    Settings tmpSettings;

    QWidget *const pnlBottom;
    QPushButton *const btnApply;
    QPushButton *const btnCancel;
    QTabWidget *const pages;
    QWidget *const tsGeneral;
    QWidget *const tsLogging;
    QCheckBox *const chbAlwaysOnTop;
    QCheckBox *const chbLogToFile;
    QLabel *const lblUiCapacity;
    QComboBox *const cmbMaxUiLogLines;
};

extern TfrmSettings *frmSettings;
