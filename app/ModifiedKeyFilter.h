#pragma once

#include <QObject>

// Installed on a text field, takes the text out of key presses that carry
// Alt, Ctrl or Meta: an Alt+F that no menu took must not end up as an "f" in
// a group address. The chord itself still reaches the field, so editing
// chords (Ctrl+C, Ctrl+V, Ctrl+Z, Ctrl+arrows) work; AltGr characters pass.
class ModifiedKeyFilter : public QObject {
    Q_OBJECT

public:
    explicit ModifiedKeyFilter(QObject *parent = nullptr);

    // Installs one filter, owned by `field`, on `field`.
    static void InstallOn(QObject *field);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
