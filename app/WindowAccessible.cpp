#include "WindowAccessible.h"

#include <QAccessibleWidget>
#include <QComboBox>
#include <QDialog>
#include <QMainWindow>

namespace {

// A drop-down list by its name (its choice while it has none), with its choice as its value.
class TNamedComboAccessible final : public QAccessibleWidget {
public:
    explicit TNamedComboAccessible(QComboBox *combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override
    {
        const auto *combo = static_cast<QComboBox *>(widget());
        if (t == QAccessible::Name)
            return combo->accessibleName().isEmpty() ? combo->currentText() : combo->accessibleName();
        if (t == QAccessible::Value)
            return combo->currentText();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *WindowAccessible(const QString &key, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    // Asked for once, possibly before the list has its name: the name is looked up when it is read.
    if (key == "QComboBox")
        return new TNamedComboAccessible(static_cast<QComboBox *>(widget));
    // Only the program's window classes: Qt's popups and tool tips are windows too.
    if (!key.startsWith("Tfrm") || !widget->isWindow() || qobject_cast<QDialog *>(widget)
        || qobject_cast<QMainWindow *>(widget))
        return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Window);
}

} // namespace

void InstallWindowAccessible()
{
    // Qt keeps a factory once, however often it is installed.
    QAccessible::installFactory(&WindowAccessible);
}
