#include "ui/widgetfont.h"

#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void setWidgetFont(QWidget *widget, int pixelSize, int weight)
{
    // The constructor takes points; setting the pixel size afterwards makes it pixels.
    QFont font(QStringLiteral("Calibri"), pixelSize, weight);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    widget->setFont(font);
}

int primaryScreenLongSide()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 0;
    const QRect full = screen->geometry();
    return qMax(full.width(), full.height());
}
