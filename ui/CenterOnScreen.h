#pragma once

class QWidget;

// Places a top-level window in the middle of the primary screen's work area.
void CenterOnScreen(QWidget *window);
