/*
 * Lets the user edit the stored client name. loadName fills the field from the settings before the
 * dialog is shown, showing it activates the window and focuses the field, and OK writes the
 * trimmed text back. Cancel and close reject without storing anything.
 */
#include "ui/dialog_change_name.h"
#include "ui_dialog_change_name.h"

#include "core/settings/settings.h"
#include "ui/widgetfont.h"

#include <QGuiApplication>
#include <QRegExp>
#include <QRegExpValidator>
#include <QScreen>

Dialog_change_name::Dialog_change_name(QWidget *parent)
    : QDialog(parent), ui(new Ui::Dialog_change_name)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint);

    const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
    int w = 343;
    // The factor wins from a screen width of 1927 on: 2560 gives w = 455 and a height of 455 * 160
    // / 343 = 212, and s = 1.33 turns the title's 16 into 21.
    if (screenWidth * 0.178 > 343)
        w = static_cast<int>(screenWidth * 0.178);
    resize(w, w * 160 / 343);
    const float s = w / 343.0f;
    setWidgetFont(ui->label_title, static_cast<int>(s * 16), 75);
    setWidgetFont(ui->lineEdit, static_cast<int>(s * 15), 50);
    setWidgetFont(ui->btn_ok, static_cast<int>(s * 14), 50);
    setWidgetFont(ui->btn_cancel, static_cast<int>(s * 14), 50);

    ui->lineEdit->setValidator(
        new QRegExpValidator(QRegExp(QStringLiteral("^.{1,20}$"), Qt::CaseSensitive, QRegExp::RegExp), ui->lineEdit));
}

Dialog_change_name::~Dialog_change_name()
{
    delete ui;
}

void Dialog_change_name::loadName()
{
    ui->lineEdit->setText(getClientName());
    // The focus inside the dialog's own window, which the dialog activates when it shows: a
    // keyboard grab would take the keyboard from every other program of the desktop.
    ui->lineEdit->setFocus(Qt::OtherFocusReason);
}

void Dialog_change_name::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    activateWindow();
    ui->lineEdit->setFocus(Qt::OtherFocusReason);
}

void Dialog_change_name::on_btn_cancel_clicked()
{
    reject();
}

void Dialog_change_name::on_btn_close_clicked()
{
    reject();
}

void Dialog_change_name::on_btn_ok_clicked()
{
    const QString name = ui->lineEdit->text().trimmed();
    // A name of nothing but spaces passes the validator but is empty once trimmed; the stored name
    // then stays, and the dialog still closes as accepted.
    if (!name.isEmpty())
        setClientName(name);
    accept();
}
