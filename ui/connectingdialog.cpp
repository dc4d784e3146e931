/*
 * Shows the number of the current reconnection attempt in a fixed-size tool window and reports
 * through cancelled() when its button is pressed.
 */
#include "ui/connectingdialog.h"
#include "ui_connectingdialog.h"

#include <QGuiApplication>
#include <QScreen>

ConnectingDialog::ConnectingDialog(QWidget *parent) : QDialog(parent), ui(new Ui::ConnectingDialog)
{
    ui->setupUi(this);
    ui->label_title->setText(tr("Reconnecting"));
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint);
    ui->label_middle->setWordWrap(true);

    // A 1920 wide screen gives 480, so the dialog is 360 x 216; the lower bound of 400 gives 300 x
    // 180.
    int c = QGuiApplication::primaryScreen()->geometry().width() / 4;
    if (c < 400)
        c = 400;
    const int w = int(c * 0.75);
    const int h = int(w * 0.6);
    setFixedSize(w, h);
}

ConnectingDialog::~ConnectingDialog()
{
    delete ui;
}

void ConnectingDialog::showAttempt(int attempt)
{
    ui->label_middle->setText(tr("ReconnectingTip01").arg(attempt).arg(QStringLiteral("3")));
    showNormal();
}

void ConnectingDialog::on_btn_ok_clicked()
{
    // Hidden first, so a directly connected slot already finds the dialog gone.
    hide();
    emit cancelled();
}
