#pragma once

#include <cstddef>

#include <QPlainTextEdit>

class TLineGutter;

// The group list's editor: a plain text field with the line numbers in a
// gutter on its left, the numbers the join's refusals cite.
class TGroupEditor final : public QPlainTextEdit {
public:
    explicit TGroupEditor(QWidget *parent = nullptr);

    // The gutter's width for the lines there are (three digits at least).
    int GutterWidth() const;
    // Puts the cursor at the start of a line (counted from 1) and shows it.
    void GoToLine(size_t line);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class TLineGutter;
    void PaintGutter(QPaintEvent *event);
    void UpdateGutterWidth();

    TLineGutter *const gutter;
};
