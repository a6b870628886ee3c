/*
 * Collects seven PNG resources, 16 to 256 pixels, in one icon.
 */
#include "AppIcon.h"

QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/velmora/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}
