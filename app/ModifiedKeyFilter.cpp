#include "ModifiedKeyFilter.h"

#include <QCoreApplication>
#include <QKeyEvent>

ModifiedKeyFilter::ModifiedKeyFilter(QObject *parent) : QObject(parent)
{
    setObjectName("modifiedKeyFilter");
}

void ModifiedKeyFilter::InstallOn(QObject *field)
{
    field->installEventFilter(new ModifiedKeyFilter(field));
}

bool ModifiedKeyFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // AltGr comes as its own modifier (or none) on Linux, so the
        // characters it types are not touched here.
        const Qt::KeyboardModifiers chord = Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier;
        if ((key->modifiers() & chord) && !key->text().isEmpty()) {
            // The field still sees the chord, so Ctrl+A, Ctrl+V and the like
            // keep working; only the text that would be typed is gone.
            QKeyEvent bare(key->type(), key->key(), key->modifiers(), key->nativeScanCode(),
                           key->nativeVirtualKey(), key->nativeModifiers(), QString(), key->isAutoRepeat(),
                           key->count());
            QCoreApplication::sendEvent(watched, &bare);
            event->setAccepted(bare.isAccepted());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
