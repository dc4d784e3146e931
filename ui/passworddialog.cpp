#include "ui/passworddialog.h"
#include "core/link/passwordcheckthread.h"
#include "ui_passworddialog.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

// Tool window, frameless, system menu, minimise and maximise hints, stays on top.
const Qt::WindowFlags kWindowFlags = Qt::WindowFlags(0x4E80B);

// Lays a page's container widget out so that it fills the page.
void fillPage(QWidget *page, QWidget *content)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
}

} // namespace

PassWorddialog::PassWorddialog(QWidget *parent) : QDialog(parent), ui(new Ui::PassWorddialog)
{
    ui->setupUi(this);
    setWindowFlags(kWindowFlags);

    int c = QGuiApplication::primaryScreen()->geometry().width() / 4;
    if (c < 400)
        c = 400;
    const int width = int(c * 0.75);
    const int height = int(width * 0.5);
    setFixedSize(width, height);

    fillPage(ui->page_password, ui->widget);
    fillPage(ui->page_loard, ui->widget1);

    ui->lineEdit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9]+$")), ui->lineEdit));
    // A character the field does not take would otherwise vanish without a word.
    connect(ui->lineEdit, &QLineEdit::inputRejected, this, [this] {
        ui->label->setStyleSheet(QStringLiteral("color: red;"));
        ui->label->setText(tr("Letters and digits only"));
    });

    connect(this, SIGNAL(SignalNotifyStatus(int)), this, SLOT(changeLayoutStatus(int)));
}

PassWorddialog::~PassWorddialog()
{
    // Its destructor cuts the check short and waits for the thread.
    delete checkThread.data();
    delete ui;
}

bool PassWorddialog::requestPassword(const QString &address)
{
    return runRequest(address, false, QString());
}

bool PassWorddialog::requestPassword(const QString &address, const QString &feature)
{
    return runRequest(address, true, feature);
}

bool PassWorddialog::runRequest(const QString &address, bool checkFeature, const QString &feature)
{
    clearFocus();
    if (isVisible())
        return false;

    ip = address;
    ui->stackedWidget->setCurrentIndex(0);
    ui->label->setStyleSheet(QStringLiteral("color: black;"));
    ui->label->setText(tr("str_input_password"));
    ui->lineEdit->clear();

    if (checkFeature) {
        const uint bits = feature.toUInt(nullptr, 16);
        if (!(bits & (1u << 6)))
            return true;
    }

    // The field gets the keyboard focus of the dialog's window (see showEvent); a keyboard grab
    // would take the keyboard from every other program of the desktop while the dialog is open.
    ui->lineEdit->setFocus(Qt::OtherFocusReason);
    const bool accepted = exec() == QDialog::Accepted;
    ui->lineEdit->clear();
    forgetRunningCheck();
    return accepted;
}

void PassWorddialog::forgetRunningCheck()
{
    ++checkToken;
    if (checkThread)
        checkThread->requestInterruption();
}

void PassWorddialog::showEvent(QShowEvent *event)
{
    activateWindow();
    ui->lineEdit->setFocus();
    QDialog::showEvent(event);
}

void PassWorddialog::on_btn_close_clicked()
{
    reject();
}

void PassWorddialog::on_btn_Cancel_clicked()
{
    reject();
}

void PassWorddialog::on_btn_OK_clicked()
{
    emit SignalNotifyStatus(PasswordCheckThread::StatusStarted);
    password = ui->lineEdit->text().trimmed();
    // The password leaves the field as soon as it has been taken.
    ui->lineEdit->clear();
    doWork();
}

void PassWorddialog::doWork()
{
    const quint64 token = ++checkToken;
    auto *thread = new PasswordCheckThread(ip, password);
    password.fill(QLatin1Char('\0'));
    password.clear();

    // The thread emits from its own run(): the answer arrives queued on this thread.
    connect(thread, &PasswordCheckThread::SignalNotifyStatus, this, [this, token](int status) {
        if (token == checkToken && isVisible())
            emit SignalNotifyStatus(status);
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    checkThread = thread;
    thread->start(QThread::InheritPriority);
}

void PassWorddialog::changeLayoutStatus(int status)
{
    switch (status) {
    case PasswordCheckThread::StatusFailed:
        ui->stackedWidget->setCurrentIndex(0);
        ui->label->setStyleSheet(QStringLiteral("color: red;"));
        ui->label->setText(tr("str_password_erro"));
        ui->lineEdit->setFocus();
        break;
    case PasswordCheckThread::StatusStarted:
        ui->stackedWidget->setCurrentIndex(1);
        break;
    case PasswordCheckThread::StatusAccepted:
        ui->stackedWidget->setCurrentIndex(0);
        accept();
        break;
    default:
        break;
    }
}
