// The picture the Wayland tests have the desktop show: four quarters of known
// colours, easy to find again in a captured or decoded frame.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>

namespace quadrants {

// Top left, top right, bottom left, bottom right.
const QRgb kColours[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255)};

inline QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int i = 0; i < 4; ++i)
        painter.fillRect((i % 2) * width / 2, (i / 2) * height / 2, width / 2, height / 2, QColor(kColours[i]));
    return image;
}

} // namespace quadrants
