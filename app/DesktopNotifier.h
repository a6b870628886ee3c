#pragma once

class QString;

// Puts a message on the desktop through its notification service (the
// session bus's notification service; without Qt's D-Bus module, a tray
// icon's balloon). Never waits for the desktop's answer.
void SendDesktopNotification(const QString &title, const QString &text);
