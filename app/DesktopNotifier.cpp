/*
 * Sends the message over the session bus in a build with D-Bus, and otherwise shows it from a tray
 * icon. Without a bus connection or a tray the message is dropped silently.
 */
#include "DesktopNotifier.h"

#include <QString>

#ifdef VELMORA_WITH_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#else
#include <QApplication>
#include <QSystemTrayIcon>
#endif

void SendDesktopNotification(const QString &title, const QString &text)
{
#ifdef VELMORA_WITH_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The argument types form the call's signature: the id must be unsigned, hence 0u, and the
    // timeout signed.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // Application name, no id to replace, the program's icon, summary, body,
    // no actions, no hints, the server's own timeout.
    call << QString("Velmora") << 0u << QString("velmora") << title << text << QStringList() << QVariantMap()
         << -1;
    bus.send(call);
#else
    static QSystemTrayIcon *tray = nullptr;
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // Made at the first message and reused; qApp owns it, so it lasts until the application object
    // goes.
    if (!tray) {
        tray = new QSystemTrayIcon(QApplication::windowIcon(), qApp);
        tray->setObjectName("trayNotifier");
    }
    tray->show();
    tray->showMessage(title, text, QSystemTrayIcon::Warning);
#endif
}
