#pragma once

#include <functional>

#include <QDialog>
#include <QUrl>

#include "Settings.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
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
    // The log file of this run, shown with a button that opens its folder.
    QString logFileName;
    // Hands a folder to the desktop; a seam for tests.
    std::function<bool(const QUrl &url)> openUrl;

    // The limit in bytes as the dialog shows it in MiB, and back.
    static double BytesToMiB(int32_t bytes);
    static int32_t MiBToBytes(double mebibytes);

    void chbAlwaysOnTopClick();
    void chbNotificationsClick();
    void cmbMaxUiLogLinesChange();
    void spnMaxFileSizeChange();
    void btnOpenLogFolderClick();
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
    QCheckBox *const chbNotifications;
    QCheckBox *const chbLogToFile;
    QLabel *const lblUiCapacity;
    QComboBox *const cmbMaxUiLogLines;
    QLabel *const lblMaxFileSize;
    QDoubleSpinBox *const spnMaxFileSize;
    QLabel *const lblLogFile;
    QLineEdit *const edLogFile;
    QPushButton *const btnOpenLogFolder;
};

extern TfrmSettings *frmSettings;
