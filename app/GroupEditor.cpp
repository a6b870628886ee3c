/*
 * Adds a strip of line numbers to the left of a plain text editor. The strip is a child widget
 * that holds no text of its own: its paint events go back to the editor, which walks its visible
 * blocks and draws their numbers. Changes in line count or font reserve a new left margin, and
 * resizing places the strip in it.
 */
#include "GroupEditor.h"

#include <algorithm>

#include <QPainter>
#include <QTextBlock>

// Paints the numbers; the editor owns what is painted.
class TLineGutter final : public QWidget {
public:
    explicit TLineGutter(TGroupEditor *owner) : QWidget(owner), editor(owner) {}
    QSize sizeHint() const override { return {editor->GutterWidth(), 0}; }

protected:
    void paintEvent(QPaintEvent *event) override { editor->PaintGutter(event); }

private:
    TGroupEditor *const editor;
};

TGroupEditor::TGroupEditor(QWidget *parent) : QPlainTextEdit(parent), gutter(new TLineGutter(this))
{
    gutter->setObjectName("gutter");
    // The numbers are for the eye; a screen reader reads the line itself.
    gutter->setAccessibleName("Line numbers");
    connect(this, &QPlainTextEdit::blockCountChanged, this, &TGroupEditor::UpdateGutterWidth);
    // Scrolling shifts the pixels already drawn by the same distance, so only the uncovered part
    // needs painting; otherwise just the changed rows are repainted.
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect &rect, int dy) {
        if (dy != 0)
            gutter->scroll(0, dy);
        else
            gutter->update(0, rect.y(), gutter->width(), rect.height());
    });
    // The signal comes only when the count changes, so the first margin is set here.
    UpdateGutterWidth();
}

int TGroupEditor::GutterWidth() const
{
    int digits = 1;
    for (int count = std::max(1, blockCount()); count >= 10; count /= 10)
        ++digits;
    // 99 lines still take three digits' width and 12345 take five; of the 8 extra pixels, 4 are
    // the gap PaintGutter leaves on the right.
    return fontMetrics().horizontalAdvance(QLatin1Char('9')) * std::max(3, digits) + 8;
}

void TGroupEditor::UpdateGutterWidth()
{
    setViewportMargins(GutterWidth(), 0, 0, 0);
}

void TGroupEditor::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    const QRect inside = contentsRect();
    gutter->setGeometry(QRect(inside.left(), inside.top(), GutterWidth(), inside.height()));
}

void TGroupEditor::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        UpdateGutterWidth();
}

void TGroupEditor::PaintGutter(QPaintEvent *event)
{
    QPainter painter(gutter);
    painter.fillRect(event->rect(), palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.setFont(font());
    QTextBlock block = firstVisibleBlock();
    // Block geometry is in document coordinates; the content offset turns it into the viewport's.
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    const int lineHeight = fontMetrics().height();
    // Only the lines in view: the list may hold tens of thousands.
    while (block.isValid() && top <= event->rect().bottom()) {
        const int bottom = top + qRound(blockBoundingRect(block).height());
        if (block.isVisible() && bottom >= event->rect().top())
            painter.drawText(0, top, gutter->width() - 4, lineHeight, Qt::AlignRight,
                             QString::number(block.blockNumber() + 1));
        block = block.next();
        top = bottom;
    }
}

void TGroupEditor::GoToLine(size_t line)
{
    const QTextBlock block = document()->findBlockByNumber(static_cast<int>(line) - 1);
    if (!block.isValid())
        return;
    QTextCursor cursor(block);
    setTextCursor(cursor);
    centerCursor();
}
