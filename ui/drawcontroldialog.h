// The drawing overlay's palette: ten colours, the pen width, pen and mouse
// modes, clear and hide. A frameless tool window that the user drags by any
// free spot; keys never close it.
#pragma once

#include <QColor>
#include <QDialog>
#include <QList>
#include <QPoint>
#include <QSize>

namespace Ui {
class DrawControlDialog;
}
class DrawWindow;

class DrawControlDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWindowFlags = 0x4080B;

    explicit DrawControlDialog(DrawWindow *owner);
    ~DrawControlDialog() override;

    // The palette's fixed size on a primary screen of that full width.
    static QSize sizeFor(int screenWidth);
    // The width the tool windows scale from: a quarter of the screen, at least 400.
    static int baseFor(int screenWidth);

    void resetModeButtons();
    void selectPenMode();

    Ui::DrawControlDialog *form() const { return ui; }
    QList<QColor> colours() const { return m_colours; }

signals:
    void SignalClear();
    void SignalColor(QColor color);
    void SignalValue(int value);
    void SignalClose();

private slots:
    void on_btn_color_1_clicked();
    void on_btn_color_2_clicked();
    void on_btn_color_3_clicked();
    void on_btn_color_4_clicked();
    void on_btn_color_5_clicked();
    void on_btn_color_6_clicked();
    void on_btn_color_7_clicked();
    void on_btn_color_8_clicked();
    void on_btn_color_9_clicked();
    void on_btn_color_10_clicked();
    void on_horizontalSlider_valueChanged(int value);
    void on_btn_pen_clicked();
    void on_btn_mouse_clicked();
    void on_btn_clear_clicked();
    void on_btn_hide_clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void chooseColour(int index);

    Ui::DrawControlDialog *ui;
    DrawWindow *m_owner = nullptr;
    QList<QColor> m_colours;
    QPoint m_dragOffset;
    bool m_dragging = false;
    int m_width = 0;
    int m_height = 0;
};
