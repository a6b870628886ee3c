#pragma once

#include <QIcon>

// The program's icon in every size the desktop asks for, so that it stays
// sharp at any scale; the same drawing as the installed icon.
QIcon AppIcon();
