#include "ui/widgetfont.h"

#include <QFont>
#include <QWidget>

void setWidgetFont(QWidget *widget, int pixelSize, int weight)
{
    QFont font(QStringLiteral("Calibri"), pixelSize, weight);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    widget->setFont(font);
}
