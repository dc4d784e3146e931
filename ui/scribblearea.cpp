/*
 * Turns left-button drags into lines in an off-screen image and paints that image, over an
 * optional backdrop, when Qt asks for a repaint. A press stores the starting point; each move or
 * release then draws from the last point to the new one and marks just that strip for update. A
 * resize event creates the image, so nothing can be drawn before the first one.
 */
#include "ui/scribblearea.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>

#include <algorithm>

ScribbleArea::ScribbleArea(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StaticContents);
}

void ScribbleArea::setPenColor(const QColor &newColor)
{
    m_penColor = newColor;
}

void ScribbleArea::setPenWidth(int newWidth)
{
    m_penWidth = newWidth;
}

void ScribbleArea::clearImage()
{
    m_image = m_image.convertToFormat(QImage::Format_ARGB32);
    m_image.fill(kEmptyPixel);
    m_modified = true;
    repaint();
}

void ScribbleArea::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_lastPoint = event->localPos().toPoint();
        m_scribbling = true;
    }
}

void ScribbleArea::mouseMoveEvent(QMouseEvent *event)
{
    if ((event->buttons() & Qt::LeftButton) && m_scribbling)
        drawLineTo(event->localPos().toPoint());
}

void ScribbleArea::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_scribbling) {
        // A click without movement still leaves a dot, since the round cap shows on a line of no
        // length.
        drawLineTo(event->localPos().toPoint());
        m_scribbling = false;
    }
}

void ScribbleArea::setBackdrop(const QImage &backdrop)
{
    m_backdrop = backdrop;
    update();
}

void ScribbleArea::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect dirty = event->rect();
    if (!m_backdrop.isNull())
        painter.drawImage(dirty, m_backdrop, dirty);
    painter.drawImage(dirty, m_image, dirty);
}

void ScribbleArea::resizeEvent(QResizeEvent *event)
{
    if (width() > m_image.width() || height() > m_image.height()) {
        // A widget 300 wide gets an image 428 wide, and later widths up to 428 ask for no copy.
        // The image never shrinks, so strokes survive a smaller window.
        const int newWidth = std::max(width() + kGrowthMargin, m_image.width());
        const int newHeight = std::max(height() + kGrowthMargin, m_image.height());
        resizeImage(QSize(newWidth, newHeight));
        update();
    }
    QWidget::resizeEvent(event);
}

void ScribbleArea::drawLineTo(const QPoint &endPoint)
{
    if (m_image.isNull())
        return; // never laid out: nothing to draw into
    {
        QPainter painter(&m_image);
        painter.setPen(QPen(QBrush(m_penColor, Qt::SolidPattern), m_penWidth, Qt::SolidLine, Qt::RoundCap,
                            Qt::RoundJoin));
        painter.drawLine(m_lastPoint, endPoint);
    }
    m_modified = true;
    // Covers the pen's thickness around the line: 3 pixels for a pen of 3. Strokes going up or
    // left give a negative rectangle, hence normalized() below.
    const int rad = m_penWidth / 2 + 2;
    update(QRect(m_lastPoint, endPoint).normalized().adjusted(-rad, -rad, +rad, +rad));
    m_lastPoint = endPoint;
}

void ScribbleArea::resizeImage(const QSize &newSize)
{
    if (m_image.size() == newSize)
        return;
    QImage grown(newSize, QImage::Format_ARGB32);
    grown.fill(kEmptyPixel);
    {
        QPainter painter(&grown);
        // Copied as they are: blending would thicken the empty pixels' alpha.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPoint(0, 0), m_image);
    }
    m_image = grown;
}
