#include "FormJoinReport.h"

#include <algorithm>
#include <set>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTextBlock>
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
    layout->setRowStretch(2, 1);
    layout->setColumnStretch(1, 1);

    // A click on an entry goes to its line in the editor.
    memoDetails->viewport()->installEventFilter(this);
    memoDetails->viewport()->setCursor(Qt::PointingHandCursor);
    memoDetails->setToolTip("Click an entry to go to its line in the list");

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    auto *close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, &QDialog::reject);
}

QString TfrmJoinReport::Summary(size_t refusedLines, size_t lines)
{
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
    return QString("line %1 \"%2\": %3")
        .arg(entry.line)
        .arg(QString::fromUtf8(PrintableText(entry.text)), QString::fromUtf8(PrintableText(reason)));
}

void TfrmJoinReport::SetReport(const std::vector<RefusedEntry> &refused, size_t lines)
{
    std::set<size_t> refusedLines;
    QStringList entries;
    entries.reserve(static_cast<qsizetype>(refused.size()));
    entryLines.clear();
    for (const RefusedEntry &entry : refused) {
        refusedLines.insert(entry.line);
        entries << EntryText(entry);
        entryLines.push_back(entry.line);
    }
    lblSummary->setText(Summary(refusedLines.size(), std::max(lines, refusedLines.size())));
    memoDetails->setPlainText(entries.join('\n'));
    memoDetails->verticalScrollBar()->setValue(0);
}

bool TfrmJoinReport::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == memoDetails->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto *click = static_cast<QMouseEvent *>(event);
        const int entry = memoDetails->cursorForPosition(click->position().toPoint()).blockNumber();
        if (click->button() == Qt::LeftButton && entry >= 0 && static_cast<size_t>(entry) < entryLines.size()
            && lineClicked)
            lineClicked(entryLines[static_cast<size_t>(entry)]);
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmJoinReport::FitInto(const QRect &available)
{
    // As large as the entries need, as far as the work area goes; more scroll.
    const QFontMetrics metrics(memoDetails->font());
    const int lines = std::max(1, memoDetails->document()->blockCount());
    int longest = 0;
    for (QTextBlock block = memoDetails->document()->begin(); block.isValid() && block.blockNumber() < 2000;
         block = block.next())
        longest = std::max(longest, metrics.horizontalAdvance(block.text()));
    memoDetails->setMinimumHeight(metrics.lineSpacing() * 3);
    const int around = sizeHint().width() - memoDetails->sizeHint().width();
    const int edges = 2 * memoDetails->frameWidth() + 2 * static_cast<int>(memoDetails->document()->documentMargin())
        + memoDetails->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, memoDetails);
    const QSize wanted(std::max(metrics.averageCharWidth() * 72, around + edges + longest),
                       sizeHint().height() - memoDetails->sizeHint().height() + metrics.lineSpacing() * (lines + 1)
                           + edges);
    const QSize room(std::max(0, available.width() - FrameAllowance / 2), std::max(0, available.height() - FrameAllowance));
    setMaximumSize(room);
    resize(wanted.expandedTo(minimumSizeHint()).boundedTo(room));
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(available.center());
    move(frame.topLeft());
}
