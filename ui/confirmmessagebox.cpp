/*
 * Sizes a frameless dialog once from the primary screen, then reuses it for each question. ask()
 * puts the text in, shows the box and returns; the button slots end it with accept() or reject(),
 * which hide it and emit finished(). setupUi() connects those slots by their names, so renaming a
 * slot or a button breaks the link.
 */
#include "ui/confirmmessagebox.h"
#include "ui_confirmmessagebox.h"

#include "logging/logger.h"
#include "platform/windowstate.h"
#include "ui/widgetfont.h"

#include <QGuiApplication>
#include <QScreen>

ConfirmMessagebox::ConfirmMessagebox(QWidget *parent)
    : QDialog(parent), ui(new Ui::ConfirmMessagebox)
{
    ui->setupUi(this);
    // Kept on top only through the window system, before each question.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);

    const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
    // The width is 17.8 % of the screen, at least 343. A 2560 wide screen gives 455, height 238,
    // and a title font of 23.
    int w = 343;
    if (screenWidth * 0.178 > 343)
        w = static_cast<int>(screenWidth * 0.178);
    resize(w, w * 180 / 343);
    const float s = w / 343.0f;
    setWidgetFont(ui->label_title, static_cast<int>(s * 18), 75);
    setWidgetFont(ui->label_tip, static_cast<int>(s * 16), 50);
    setWidgetFont(ui->btn_ok, static_cast<int>(s * 16), 50);
    setWidgetFont(ui->btn_cancel, static_cast<int>(s * 16), 50);

    ui->label_tip->setWordWrap(true);
    setModal(true);
}

ConfirmMessagebox::~ConfirmMessagebox()
{
    delete ui;
}

void ConfirmMessagebox::ask(const QString &question)
{
    // winId() creates the native window if needed, so the request works before show(). A failure
    // is only logged.
    const platform::WindowStateResult topmost = platform::windowState().setTopmost(winId());
    if (topmost != platform::WindowStateResult::Ok) {
        QLOG_DEBUG() << "ConfirmMessagebox: could not keep the box on top";
    }
    // The question names a file the receiver chose: never rich text.
    ui->label_tip->setText(question);
    show();
    raise();
    activateWindow();
}

void ConfirmMessagebox::on_btn_ok_clicked()
{
    accept();
}

void ConfirmMessagebox::on_btn_cancel_clicked()
{
    reject();
}

void ConfirmMessagebox::on_btn_close_clicked()
{
    reject();
}
