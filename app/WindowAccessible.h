#pragma once

// What assistive technology is told of two kinds of widgets Qt describes
// poorly on Linux: the program's top-level windows that are plain widgets
// (the memberships and log windows) are windows, as its dialogs and main
// window already are, not "filler"; and a drop-down list that was given a
// name (the log window's line limit) says that name, not only its value.
void InstallWindowAccessible();
