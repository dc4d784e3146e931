// The drawing overlay: a frameless, always-on-top, translucent window over
// the whole primary screen for freehand notes on the desktop (where nothing
// blends translucent windows, over the area the desktop's panels leave free). It owns the
// palette and the open button; it is never closed, only hidden. Its owner
// constructs it and calls placeTools; the open button brings it up.
#pragma once

#include <QColor>
#include <QMainWindow>

class DrawControlDialog;
class OpenWindow;
class ScribbleArea;

class DrawWindow : public QMainWindow
{
    Q_OBJECT
public:
    // Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint, set as a whole.
    static constexpr int kWindowFlags = 0x4080B;
    static constexpr int kToolsRightGap = 10;
    static constexpr int kToolsTop = 70;

    DrawWindow();

    void placeTools();
    void hideAll();

    ScribbleArea *canvas() const { return m_canvas; }
    DrawControlDialog *controlDialog() const { return m_controlDialog; }
    OpenWindow *openWindow() const { return m_openWindow; }

public slots:
    void penColor(QColor newColor);
    void penWidth(int newWidth);
    void open_click();
    void close_click();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    ScribbleArea *m_canvas = nullptr;
    DrawControlDialog *m_controlDialog = nullptr;
    OpenWindow *m_openWindow = nullptr;
};
