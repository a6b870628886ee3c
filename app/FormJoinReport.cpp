/*
 * Builds a small warning dialog that tells the user which lines of a group list were refused and
 * why. The constructor lays out fixed widgets once; SetReport then fills in the summary and the
 * list from the refused entries, and FitInto sizes and centres the box from that content.
 * SetReport therefore has to run before FitInto, whose height depends on the number of entries in
 * the list. The two text helpers hold no state and only format what SetReport shows.
 */
#include "FormJoinReport.h"

#include <algorithm>
#include <set>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>

#include "Application.h"
#include "GroupLine.h"
#include "PrintableText.h"

namespace {

// What a window manager's title bar and frame take, at most, on common desktops.
constexpr int FrameAllowance = 48;

} // namespace

TfrmJoinReport::TfrmJoinReport(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , imgIcon(new QLabel(this))
    , lblSummary(new QLabel(this))
    , lblDetails(new QLabel("&Refused lines:", this))
    , memoDetails(new QPlainTextEdit(this))
    , lblForms(new QLabel(this))
    , btnOK(new QPushButton("OK", this))
{
    setObjectName("frmJoinReport");
    setWindowTitle(TApplication::Title());
    imgIcon->setObjectName("imgIcon");
    lblSummary->setObjectName("lblSummary");
    lblDetails->setObjectName("lblDetails");
    memoDetails->setObjectName("memoDetails");
    lblForms->setObjectName("lblForms");
    btnOK->setObjectName("btnOK");

    // A join that partly worked is a warning, not an error.
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    imgIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(iconSize, iconSize));
    imgIcon->setAlignment(Qt::AlignTop);
    QFont bold = lblSummary->font();
    bold.setBold(true);
    lblSummary->setFont(bold);
    memoDetails->setReadOnly(true);
    memoDetails->setUndoRedoEnabled(false);
    memoDetails->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memoDetails->setAccessibleName("Refused lines");
    // The buddy is what makes the label's mnemonic, Alt+R, move the focus into the list.
    lblDetails->setBuddy(memoDetails);
    lblForms->setWordWrap(true);
    lblForms->setText(QString("Accepted forms: ") + GroupLineForms + ".");
    btnOK->setDefault(true);
    btnOK->setAccessibleName("OK");

    auto *layout = new QGridLayout(this);
    layout->addWidget(imgIcon, 0, 0, 4, 1);
    layout->addWidget(lblSummary, 0, 1);
    layout->addWidget(lblDetails, 1, 1);
    layout->addWidget(memoDetails, 2, 1);
    layout->addWidget(lblForms, 3, 1);
    layout->addWidget(btnOK, 4, 0, 1, 2, Qt::AlignRight);
    // Extra height goes to the list alone; the labels and the button keep theirs.
    layout->setRowStretch(2, 1);
    layout->setColumnStretch(1, 1);

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    auto *close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, &QDialog::reject);
}

QString TfrmJoinReport::Summary(size_t refusedLines, size_t lines)
{
    // The verb follows the refused count and the noun the total: 1 of 16 gives "1 of 16 lines was
    // not joined".
    const QString verb = refusedLines == 1 ? "was" : "were";
    const QString noun = lines == 1 ? "line" : "lines";
    return QString("%1 of %2 %3 %4 not joined").arg(refusedLines).arg(lines).arg(noun, verb);
}

QString TfrmJoinReport::EntryText(const RefusedEntry &entry)
{
    // The forms are said once below the list, not after every entry.
    std::string reason = entry.reason;
    const std::string forms = std::string("; ") + GroupLineForms;
    if (const size_t at = reason.find(forms); at != std::string::npos)
        reason.erase(at, forms.size());
    // Text and reason go in through one arg call: chained calls would take a "%3" inside the
    // user's text for the place of the reason.
    return QString("line %1 \"%2\": %3")
        .arg(entry.line)
        .arg(QString::fromUtf8(PrintableText(entry.text)), QString::fromUtf8(PrintableText(reason)));
}

void TfrmJoinReport::SetReport(const std::vector<RefusedEntry> &refused, size_t lines)
{
    std::set<size_t> refusedLines;
    QStringList entries;
    entries.reserve(static_cast<qsizetype>(refused.size()));
    for (const RefusedEntry &entry : refused) {
        refusedLines.insert(entry.line);
        entries << EntryText(entry);
    }
    // The total is never below the refused count, so the summary cannot read "3 of 2".
    lblSummary->setText(Summary(refusedLines.size(), std::max(lines, refusedLines.size())));
    memoDetails->setPlainText(entries.join('\n'));
    memoDetails->verticalScrollBar()->setValue(0);
}

void TfrmJoinReport::FitInto(const QRect &available)
{
    // Room for about ten entries of sixty characters; more scroll.
    const QFontMetrics metrics(memoDetails->font());
    const int lines = std::min(10, memoDetails->document()->blockCount());
    memoDetails->setMinimumHeight(metrics.lineSpacing() * 3);
    // The layout's height with the list's own hint swapped for the rows wanted: 25 entries give 10
    // rows plus one spare.
    const QSize wanted(metrics.averageCharWidth() * 72,
                       sizeHint().height() - memoDetails->sizeHint().height() + metrics.lineSpacing() * (lines + 1));
    const QSize room(std::max(0, available.width() - FrameAllowance / 2), std::max(0, available.height() - FrameAllowance));
    setMaximumSize(room);
    // The bound comes last, so on a small screen the room wins over the minimum size; a 1024x768
    // area leaves 1000x720.
    resize(wanted.expandedTo(minimumSizeHint()).boundedTo(room));
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(available.center());
    move(frame.topLeft());
}
