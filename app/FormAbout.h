#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

// The About box: the program's name, the file version of its own file, the
// build date and time, and a link to the project's page. Its texts are
// filled once, at creation.
class TfrmAbout : public QDialog {
    Q_OBJECT

public:
    // `programFile`: the file whose version is shown.
    explicit TfrmAbout(const QString &programFile, QWidget *parent = nullptr);

    // The build date and time, as "Mar  5 2024, 08:07:09".
    static QString BuildTimestamp();

    void lblInfo2Click();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void ApplyLinkColour();

    QFrame *const Panel1;
    QLabel *const ProgramIcon;
    QLabel *const ProductName;
    QLabel *const Version;
    QLabel *const lblVersion;
    QLabel *const lblBuilt;
    QLabel *const lblBuildTimestamp;
    QLabel *const Copyright;
    QLabel *const lblInfo1;
    QLabel *const lblInfo2;
    QLabel *const lblInfo3;
    QPushButton *const OKButton;
};

extern TfrmAbout *frmAbout;
