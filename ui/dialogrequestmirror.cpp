/*
 * Runs one permission request at a time as a modal dialog. requestMirror starts a link thread and
 * blocks in exec, whose event loop delivers the link's queued statuses to onAuthStatus; an allowed
 * status accepts the dialog, a failure shows the result page until the user closes it. Replaced or
 * cancelled links go to the retirer, and the request counter keeps their late statuses from
 * touching the page.
 */
#include "ui/dialogrequestmirror.h"
#include "core/link/desktop_auth_thread.h"
#include "ui/widgetfont.h"
#include "ui_dialogrequestmirror.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>

namespace {

// Frameless, system menu, minimise and maximise hints, stays on top.
const Qt::WindowFlags kWindowFlags = Qt::WindowFlags(0x4E800);

} // namespace

DialogRequestMirror::DialogRequestMirror(QWidget *parent) : QDialog(parent), ui(new Ui::DialogRequestMirror)
{
    ui->setupUi(this);
    setWindowFlags(kWindowFlags);

    const int w = QGuiApplication::primaryScreen()->geometry().width();
    float scale = 1.0f;
    // Up to 1920 the form keeps its own size and the scale stays 1; a width of 2560 gives 1.33, so
    // 400 x 213 and a title font of 21.
    if (w > 1920) {
        scale = float(w) / 1920.0f;
        resize(int(scale * 300), int(scale * 160));
    }
    setWidgetFont(ui->btn_mirror_request, int(scale * 15), 75);
    setWidgetFont(ui->label_request_title, int(scale * 16), 75);
    setWidgetFont(ui->label_msg_request, int(scale * 15), 75);
    setWidgetFont(ui->label_msg_request_tip, int(scale * 12), 50);
    setWidgetFont(ui->label_rusult_msg, int(scale * 15), 50);

    ui->label_msg_request->setWordWrap(true);
    ui->label_msg_request_tip->setWordWrap(true);
    ui->label_rusult_msg->setWordWrap(true);
    ui->stackedWidget->setCurrentIndex(0);
}

DialogRequestMirror::~DialogRequestMirror()
{
    // The order matters: this hands the current link to the retirer, so that finishAll covers it
    // too, and the form goes last.
    stopAuthThread();
    retiring.finishAll();
    delete ui;
}

bool DialogRequestMirror::requestMirror(const QString &ip)
{
    stopAuthThread();

    ui->stackedWidget->setCurrentIndex(0);
    ui->btn_mirror_request->setText(tr("Cancel Request"));

    // Each lambda keeps its request's number. The first request runs as 2, because stopAuthThread
    // has already counted to 1; cancelling it counts to 3, so a status still queued with 2 no
    // longer matches.
    const quint64 token = ++requestToken;
    authThread = new desktop_auth_thread(ip);
    // Both arrive queued: the link emits from its own thread.
    connect(authThread, &desktop_auth_thread::onStatusChanged, this, [this, token](int status) {
        if (token == requestToken)
            onAuthStatus(status);
    });
    connect(authThread, &desktop_auth_thread::onRequestPermission, this, [this, token](const QString &name) {
        if (token == requestToken)
            onRequestPermission(name);
    });
    authThread->start();

    const bool accepted = exec() == QDialog::Accepted;
    if (!accepted)
        stopAuthThread();
    return accepted;
}

void DialogRequestMirror::stopAuthThread()
{
    // Counted even without a link, which at once disowns whatever is still queued.
    ++requestToken;
    if (!authThread)
        return;
    retiring.retire(authThread, this);
    authThread = nullptr;
}

void DialogRequestMirror::onAuthStatus(int status)
{
    qDebug() << "onAuthStatus status " << status;
    switch (status) {
    case desktop_auth_thread::StatusStarted:
    case desktop_auth_thread::StatusConnected:
        ui->stackedWidget->setCurrentIndex(0);
        ui->btn_mirror_request->setText(tr("Cancel Request"));
        break;
    case desktop_auth_thread::StatusNoConnection:
        // The failure cases leave the dialog open to show the reason. The button now reads OK but
        // still rejects, so requestMirror returns false just as after a cancel.
        ui->stackedWidget->setCurrentIndex(1);
        ui->label_rusult_msg->setText(tr("Network Error"));
        ui->btn_mirror_request->setText(tr("OK"));
        break;
    case desktop_auth_thread::StatusAllowed:
        accept();
        break;
    case desktop_auth_thread::StatusTimeout:
        ui->stackedWidget->setCurrentIndex(1);
        ui->label_rusult_msg->setText(tr("Timeout Error"));
        ui->btn_mirror_request->setText(tr("OK"));
        break;
    case desktop_auth_thread::StatusDenied:
        ui->stackedWidget->setCurrentIndex(1);
        ui->label_rusult_msg->setText(tr("Request DENY"));
        ui->btn_mirror_request->setText(tr("OK"));
        break;
    default:
        break;
    }
}

void DialogRequestMirror::onRequestPermission(const QString &name)
{
    Q_UNUSED(name);
}

void DialogRequestMirror::on_btn_mirror_request_clicked()
{
    reject();
}

void DialogRequestMirror::on_btn_close_dialog_clicked()
{
    reject();
    qDebug() << "btn_Close:W:" << ui->btn_close_dialog->width();
    qDebug() << "btn_close:H:" << ui->btn_close_dialog->height();
    qDebug() << "this.width:" << width();
    qDebug() << "this.height:" << height();
}
