// The drawing of the overlay: an image as large as the widget (and a margin)
// into which left-button strokes are drawn with a round pen. Empty pixels are
// nearly, not fully, transparent, so a translucent window still gets the
// mouse over all of it.
#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QWidget>

class ScribbleArea : public QWidget
{
    Q_OBJECT
public:
    // Alpha 1, black: almost invisible over the desktop.
    static constexpr QRgb kEmptyPixel = 0x01000000;
    // How much larger than the widget the image grows, so small growths need no copy.
    static constexpr int kGrowthMargin = 128;

    explicit ScribbleArea(QWidget *parent = nullptr);

    void setPenColor(const QColor &newColor);
    void setPenWidth(int newWidth);

    // For tests and the owner.
    QColor penColor() const { return m_penColor; }
    int penWidth() const { return m_penWidth; }
    bool isModified() const { return m_modified; }
    const QImage &image() const { return m_image; }
    // A picture drawn under the strokes, for a desktop that cannot show through the
    // window; a null image lets the window stay translucent.
    void setBackdrop(const QImage &backdrop);
    const QImage &backdrop() const { return m_backdrop; }

public slots:
    void clearImage();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void drawLineTo(const QPoint &endPoint);
    void resizeImage(const QSize &newSize);

    bool m_modified = false;
    bool m_scribbling = false;
    int m_penWidth = 3;
    QColor m_penColor = Qt::red;
    QImage m_image;
    QImage m_backdrop;
    QPoint m_lastPoint;
};
