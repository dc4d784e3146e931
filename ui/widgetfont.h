// Fonts and scaling shared by the windows: "Calibri" at a pixel size, and the
// long side of the primary screen that the scaled windows size themselves from.
#pragma once

class QWidget;

// Gives the widget "Calibri" at that pixel size (not points) and weight.
void setWidgetFont(QWidget *widget, int pixelSize, int weight);

// The larger of the primary screen's full width and height; 0 without a screen.
int primaryScreenLongSide();
