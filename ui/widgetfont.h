// Stand-in until the receiver list's font helper lands on main.
#pragma once

class QWidget;

void setWidgetFont(QWidget *widget, int pixelSize, int weight);
