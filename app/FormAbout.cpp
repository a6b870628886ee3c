#include "FormAbout.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>

#include "AppIcon.h"
#include "Application.h"
#include "CenterOnScreen.h"
#include "FileVersion.h"

TfrmAbout *frmAbout = nullptr;

TfrmAbout::TfrmAbout(const QString &programFile, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , Panel1(new QFrame(this))
    , ProgramIcon(new QLabel(Panel1))
    , ProductName(new QLabel(Panel1))
    , Version(new QLabel("Version", Panel1))
    , lblVersion(new QLabel(Panel1))
    , lblBuilt(new QLabel("Built", Panel1))
    , lblBuildTimestamp(new QLabel(Panel1))
    , Copyright(new QLabel("Copyright \u00a9 2026 The Velmora developers", Panel1))
    , lblInfo1(new QLabel("Visit", Panel1))
    , lblInfo2(new QLabel("https://velmora.example.org/", Panel1))
    , lblInfo3(new QLabel("for updates and documentation.", Panel1))
    , OKButton(new QPushButton("OK", this))
{
    setObjectName("frmAbout");
    setWindowTitle("About");
    QFont font("MS Sans Serif");
    font.setPointSize(8);
    setFont(font);
    setFixedSize(298, 213);

    const std::pair<QWidget *, const char *> names[] = {
        {Panel1, "Panel1"}, {ProgramIcon, "ProgramIcon"}, {ProductName, "ProductName"},
        {Version, "Version"}, {lblVersion, "lblVersion"}, {lblBuilt, "lblBuilt"},
        {lblBuildTimestamp, "lblBuildTimestamp"}, {Copyright, "Copyright"}, {lblInfo1, "lblInfo1"},
        {lblInfo2, "lblInfo2"}, {lblInfo3, "lblInfo3"}, {OKButton, "OKButton"},
    };
    for (const auto &[widget, name] : names)
        widget->setObjectName(name);

    Panel1->setGeometry(8, 8, 281, 161);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(2);
    ProgramIcon->setGeometry(8, 8, 48, 48);
    ProgramIcon->setScaledContents(true);
    // Drawn for the screen's scale, so it stays sharp on a 2x display.
    ProgramIcon->setPixmap(AppIcon().pixmap(QSize(48, 48), devicePixelRatioF()));
    ProgramIcon->setAttribute(Qt::WA_TranslucentBackground);

    QFont bold = font;
    bold.setBold(true);
    ProductName->setFont(bold);
    const std::pair<QLabel *, QPoint> places[] = {
        {ProductName, {88, 8}}, {Version, {88, 27}}, {lblVersion, {146, 27}},
        {lblBuilt, {88, 46}}, {lblBuildTimestamp, {146, 46}}, {Copyright, {8, 80}},
        {lblInfo1, {8, 136}}, {lblInfo2, {33, 136}}, {lblInfo3, {123, 136}},
    };
    for (const auto &[label, at] : places)
        label->move(at);

    // The link reads as one with its sentence: "Visit", the link, the rest.
    lblInfo2->setStyleSheet("color: blue; text-decoration: underline;");
    lblInfo2->setCursor(Qt::PointingHandCursor);
    lblInfo2->installEventFilter(this);

    OKButton->setGeometry(111, 180, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QDialog::reject);

    lblVersion->setText(QString::fromStdString(GetFileVersionText(programFile.toStdString())));
    lblBuildTimestamp->setText(BuildTimestamp());
    ProductName->setText(TApplication::Title());
    for (QLabel *label : {ProductName, lblVersion, lblBuildTimestamp, Copyright, lblInfo1, lblInfo2, lblInfo3})
        label->adjustSize();
    // Keep the sentence together whatever width the fonts give each part;
    // where the panel is too narrow for one line, its end goes to the next.
    lblInfo2->move(lblInfo1->x() + lblInfo1->width() + 4, lblInfo2->y());
    lblInfo3->move(lblInfo2->x() + lblInfo2->width() + 4, lblInfo3->y());
    if (lblInfo3->geometry().right() > Panel1->width() - 8)
        lblInfo3->move(lblInfo1->x(), lblInfo2->geometry().bottom() + 2);
    CenterOnScreen(this);
}

QString TfrmAbout::BuildTimestamp()
{
    // The compiler fixes both at build time and honours SOURCE_DATE_EPOCH.
    return QStringLiteral(__DATE__ ", " __TIME__);
}

void TfrmAbout::lblInfo2Click()
{
    // Handed to the desktop as a URL, never to a shell; a failure is not reported.
    QDesktopServices::openUrl(QUrl(lblInfo2->text()));
}

bool TfrmAbout::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == lblInfo2 && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        lblInfo2Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
