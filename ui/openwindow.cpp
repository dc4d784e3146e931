#include "ui/openwindow.h"
#include "ui_openwindow.h"

#include "ui/drawcontroldialog.h"
#include "ui/drawwindow.h"

#include <QGuiApplication>
#include <QScreen>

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

void OpenWindow::on_pushButton_clicked()
{
    hide();
    emit SignalClick();
}
