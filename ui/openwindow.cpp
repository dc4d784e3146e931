#include "ui/openwindow.h"
#include "ui_openwindow.h"

#include "ui/drawcontroldialog.h"
#include "ui/drawwindow.h"

#include "platform/windowstate.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>

int OpenWindow::sideFor(int screenWidth)
{
    return int(DrawControlDialog::baseFor(screenWidth) * 0.15);
}

OpenWindow::OpenWindow(DrawWindow *owner) : QDialog(owner), ui(new Ui::OpenWindow)
{
    ui->setupUi(this);
    m_owner = owner;
    setWindowFlags(Qt::WindowFlags(kWindowFlags));
    // Only the button's image shows.
    setAttribute(Qt::WA_TranslucentBackground);
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int side = sideFor(screen ? screen->geometry().width() : 0);
    setFixedSize(side, side);
}

OpenWindow::~OpenWindow()
{
    delete ui;
}

void OpenWindow::showEvent(QShowEvent *event)
{
    // Where no compositing manager blends the translucent window, its clear pixels
    // would show as a black square around the button: the window is then cut to the
    // button's picture instead (an X shape), which needs no blending.
    if (!event->spontaneous()) {
        if (platform::windowState().compositingManagerRunning())
            clearMask();
        else
            setMask(grab().mask());
    }
    QDialog::showEvent(event);
}

void OpenWindow::on_pushButton_clicked()
{
    hide();
    emit SignalClick();
}
