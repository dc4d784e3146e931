#include "ui/drawwindow.h"

#include "platform/windowstate.h"
#include "ui/drawcontroldialog.h"
#include "ui/openwindow.h"
#include "ui/scribblearea.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>

static_assert(DrawWindow::kWindowFlags == int(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));

namespace {

QRect primaryGeometry()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect();
}

QRect primaryAvailableGeometry()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// The pencil's tip is its bottom-left corner. X refuses a cursor whose hot
// spot lies outside its image, so the spot is kept on the last row.
QCursor pencilCursor()
{
    const QPixmap pencil(QStringLiteral(":/res/pencil2.png"));
    const int hotY = std::max(0, std::min(17, pencil.height() - 1));
    return QCursor(pencil, 0, hotY);
}

} // namespace

DrawWindow::DrawWindow() : QMainWindow(nullptr)
{
    m_canvas = new ScribbleArea(this);
    setCentralWidget(m_canvas);

    setWindowFlags(Qt::WindowFlags(kWindowFlags));
    setAttribute(Qt::WA_TranslucentBackground);
    resize(primaryGeometry().size());

    m_controlDialog = new DrawControlDialog(this);
    m_openWindow = new OpenWindow(this);
    connect(m_controlDialog, SIGNAL(SignalClear()), m_canvas, SLOT(clearImage()));
    connect(m_controlDialog, SIGNAL(SignalColor(QColor)), this, SLOT(penColor(QColor)));
    connect(m_controlDialog, SIGNAL(SignalValue(int)), this, SLOT(penWidth(int)));
    connect(m_controlDialog, SIGNAL(SignalClose()), this, SLOT(close_click()));
    connect(m_openWindow, SIGNAL(SignalClick()), this, SLOT(open_click()));

    setCursor(pencilCursor());
}

void DrawWindow::penColor(QColor newColor)
{
    if (newColor.isValid())
        m_canvas->setPenColor(newColor);
}

void DrawWindow::penWidth(int newWidth)
{
    if (newWidth > 0)
        m_canvas->setPenWidth(newWidth);
}

void DrawWindow::open_click()
{
    if (isHidden())
        show();
    if (m_controlDialog->isHidden())
        m_controlDialog->show();
}

void DrawWindow::close_click()
{
    m_canvas->clearImage();
    if (m_openWindow->isHidden())
        m_openWindow->show();
    if (!isHidden())
        hide();
}

void DrawWindow::placeTools()
{
    for (QWidget *tool : {static_cast<QWidget *>(m_controlDialog), static_cast<QWidget *>(m_openWindow)}) {
        const QRect available = primaryAvailableGeometry();
        tool->move(available.right() - tool->width() - kToolsRightGap, kToolsTop);
    }
    m_openWindow->show();
}

void DrawWindow::hideAll()
{
    m_canvas->clearImage();
    hide();
    m_controlDialog->selectPenMode();
    m_controlDialog->hide();
    m_openWindow->hide();
}

void DrawWindow::keyPressEvent(QKeyEvent *event)
{
    event->ignore();
}

void DrawWindow::showEvent(QShowEvent *event)
{
    // Sent before the window is mapped, so a picture of the screen taken now shows the
    // desktop without the overlay. Where no compositing manager runs, the translucent
    // window has nothing to blend with and would turn the desktop black: that still
    // picture then lies under the strokes until the overlay is hidden again.
    if (!event->spontaneous()) {
        QImage backdrop;
        const bool compositing = platform::windowState().compositingManagerRunning();
        // Translucent, the overlay lets the panels and their tray show through it; as a
        // still picture it would cover them with an image of themselves. Without a
        // compositing manager it keeps, then, to the area the panels leave free.
        setGeometry(compositing ? primaryGeometry() : primaryAvailableGeometry());
        if (!compositing) {
            if (QScreen *screen = QGuiApplication::primaryScreen()) {
                const QRect area = geometry().translated(-screen->geometry().topLeft());
                backdrop = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
            }
        }
        m_canvas->setBackdrop(backdrop);
    }
    QMainWindow::showEvent(event);
}

void DrawWindow::hideEvent(QHideEvent *event)
{
    if (!event->spontaneous())
        m_canvas->setBackdrop(QImage());
    QMainWindow::hideEvent(event);
}

void DrawWindow::closeEvent(QCloseEvent *event)
{
    // Only hidden, never closed: the overlay lives as long as the program.
    event->ignore();
}
