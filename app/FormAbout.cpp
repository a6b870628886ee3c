#include "FormAbout.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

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

    const std::pair<QWidget *, const char *> names[] = {
        {Panel1, "Panel1"}, {ProgramIcon, "ProgramIcon"}, {ProductName, "ProductName"},
        {Version, "Version"}, {lblVersion, "lblVersion"}, {lblBuilt, "lblBuilt"},
        {lblBuildTimestamp, "lblBuildTimestamp"}, {Copyright, "Copyright"}, {lblInfo1, "lblInfo1"},
        {lblInfo2, "lblInfo2"}, {lblInfo3, "lblInfo3"}, {OKButton, "OKButton"},
    };
    for (const auto &[widget, name] : names)
        widget->setObjectName(name);

    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(2);
    ProgramIcon->setFixedSize(48, 48);
    ProgramIcon->setScaledContents(true);
    // The program's icon, which the application already holds, drawn for
    // the screen's scale so it stays sharp on a 2x display.
    const QIcon icon = windowIcon().isNull() ? AppIcon() : windowIcon();
    ProgramIcon->setPixmap(icon.pixmap(QSize(48, 48), devicePixelRatioF()));
    ProgramIcon->setAttribute(Qt::WA_TranslucentBackground);

    QFont bold = ProductName->font();
    bold.setBold(true);
    ProductName->setFont(bold);


    // Layouts in the design's order; the desktop's font decides the room.
    auto *panel = new QGridLayout(Panel1);
    panel->setContentsMargins(8, 8, 8, 8);
    panel->setHorizontalSpacing(8);
    panel->setColumnMinimumWidth(1, 24);
    panel->addWidget(ProgramIcon, 0, 0, 3, 1, Qt::AlignTop);
    panel->addWidget(ProductName, 0, 2, 1, 2);
    panel->addWidget(Version, 1, 2);
    panel->addWidget(lblVersion, 1, 3);
    panel->addWidget(lblBuilt, 2, 2);
    panel->addWidget(lblBuildTimestamp, 2, 3);
    panel->setColumnStretch(3, 1);
    panel->setRowMinimumHeight(3, 8);
    panel->addWidget(Copyright, 4, 0, 1, 4);
    panel->setRowStretch(5, 1);
    // The three labels read as one sentence: "Visit", the link, the rest.
    // Where the designed panel is too narrow for it, its end goes to the
    // next line rather than widening the box.
    auto *sentence = new QGridLayout;
    sentence->setHorizontalSpacing(4);
    sentence->setVerticalSpacing(2);
    sentence->addWidget(lblInfo1, 0, 0);
    sentence->addWidget(lblInfo2, 0, 1);
    const int oneLine = lblInfo1->sizeHint().width() + lblInfo2->sizeHint().width()
                        + lblInfo3->sizeHint().width() + 2 * sentence->horizontalSpacing();
    if (oneLine <= 281 - 2 * 8 - 2 * Panel1->frameWidth())
        sentence->addWidget(lblInfo3, 0, 2);
    else
        sentence->addWidget(lblInfo3, 1, 0, 1, 3);
    sentence->setColumnStretch(3, 1);
    panel->addLayout(sentence, 6, 0, 1, 4);

    lblInfo2->setCursor(Qt::PointingHandCursor);
    lblInfo2->installEventFilter(this);
    // Reached with Tab and opened with Enter or Space, as a link in a page is.
    lblInfo2->setFocusPolicy(Qt::StrongFocus);
    lblInfo2->setAccessibleName("Project page");
    lblInfo2->setAccessibleDescription(lblInfo2->text());
    OKButton->setAccessibleName("OK");
    QFont underlined = lblInfo2->font();
    underlined.setUnderline(true);
    lblInfo2->setFont(underlined);
    ApplyLinkColour();

    OKButton->setMinimumSize(75, 25);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(11);
    layout->addWidget(Panel1, 1);
    layout->addWidget(OKButton, 0, Qt::AlignHCenter);

    OKButton->setDefault(true);
    // The box opens with the focus on OK; Tab goes on to the link.
    setTabOrder(OKButton, lblInfo2);
    OKButton->setFocus();
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QDialog::reject);

    lblVersion->setText(QString::fromStdString(GetFileVersionText(programFile.toStdString())));
    lblBuildTimestamp->setText(BuildTimestamp());
    ProductName->setText(TApplication::Title());
    setFixedSize(sizeHint().expandedTo(QSize(298, 213)));
    CenterOnScreen(this);
}

void TfrmAbout::ApplyLinkColour()
{
    // The palette's own link colour, so that the link reads in a dark theme
    // too; on the highlight while it has the focus.
    QPalette colours = lblInfo2->palette();
    colours.setColor(QPalette::WindowText, palette().color(lblInfo2->hasFocus() ? QPalette::HighlightedText : QPalette::Link));
    colours.setColor(QPalette::Highlight, palette().color(QPalette::Highlight));
    lblInfo2->setPalette(colours);
}

void TfrmAbout::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        ApplyLinkColour();
}

QString TfrmAbout::BuildTimestamp()
{
#ifdef VELMORA_BUILD_TIME
    // The date a package build states, so that two builds give the same bytes.
    return QStringLiteral(VELMORA_BUILD_TIME);
#else
    return QStringLiteral(__DATE__ ", " __TIME__);
#endif
}

void TfrmAbout::lblInfo2Click()
{
    // Handed to the desktop as a URL, never to a shell; a failure is not reported.
    QDesktopServices::openUrl(QUrl(lblInfo2->text()));
}

bool TfrmAbout::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != lblInfo2)
        return QDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            lblInfo2Click();
            return true;
        }
        break;
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            lblInfo2Click();
            return true;
        }
        break;
    }
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        // The focus shows as a selection would, which changes no size.
        lblInfo2->setAutoFillBackground(event->type() == QEvent::FocusIn);
        lblInfo2->setBackgroundRole(QPalette::Highlight);
        ApplyLinkColour();
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
