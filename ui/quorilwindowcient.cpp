#include "ui/quorilwindowcient.h"
#include "ui_quorilwindowcient.h"

#include "app/settings.h"
#include "core/discovery/desktop_mdns.h"
#include "logging/logger.h"
#include "ui/confirmmessagebox.h"
#include "ui/messagebox.h"
#include "ui/widgetfont.h"

#include <QApplication>
#include <QMutexLocker>
#include <QSysInfo>
#include <QTimer>

namespace {

const char kStartStyle[] = "background-color:transparent;border-image: url(:/res/start_mirror.png);";
const char kStopStyle[] = "background-color:transparent;border-image: url(:/res/stop_mirror.png);";

} // namespace

QuorilWindowCient::QuorilWindowCient(QWidget *parent)
    : QCommonWindow(parent), ui(new Ui::QuorilWindowCient)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowStaysOnTopHint);
    ui->setupUi(this);
    ui->stackedWidget->setCurrentWidget(ui->page_devicelist);

    // Connected before the thread starts, so that not even the first answer is lost.
    mDiscovery = new desktop_mdns();
    connect(mDiscovery, &desktop_mdns::notifyResults, this, &QuorilWindowCient::deviceAvailibleList);
    mDiscovery->startDiscovery();

    connect(ui->btn_min, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(ui->btn_close, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    connect(ui->listWidget, &QuorilDeviceListView::connect_device_signal, this,
            &QuorilWindowCient::on_clicked_connect_device);

    applyScale();

    if (getSoundEnable() == 1)
        ui->cbvoice->setChecked(true);

    // The reconnecting dialog and the permission dialog are created here.

    teardown();

    // The two web servers start here.

    mHousekeepingTimer = new QTimer();
    connect(mHousekeepingTimer, &QTimer::timeout, this, &QuorilWindowCient::updateTheUI);
    mHousekeepingTimer->start(4000);

    // The preview window is created here.
    mConfirmBox = new ConfirmMessagebox();
    // The download dialog and the download manager join here.
}

QuorilWindowCient::~QuorilWindowCient()
{
    QLOG_DEBUG() << "QuorilWindowCient::~QuorilWindowCient";
    QMutexLocker lock(&mWindowMutex);

    // Both control links are stopped and deleted here, then the stream
    // (reconnecting flag passed on, stopped, deleted).

    updateWidgets();

    // Its destructor ends the discovery thread and waits for it.
    delete mDiscovery;
    mDiscovery = nullptr;

    // The state channel, the permission exchange, the preview window and the
    // standalone web server are ended here.

    mHousekeepingTimer->stop();
    delete mHousekeepingTimer;
    mHousekeepingTimer = nullptr;
    delete mConfirmBox;
    mConfirmBox = nullptr;

    delete ui;
    ui = nullptr;
}

void QuorilWindowCient::applyScale()
{
    const int larger = primaryScreenLongSide();
    if (larger >= 1920) {
        const int c = static_cast<int>(larger * 0.23);
        ui->btn_min->setMaximumSize(c * 32 / 440, c * 32 / 440);
        ui->btn_close->setMaximumSize(c * 32 / 440, c * 32 / 440);
        ui->label_icon->setMaximumSize(c * 35 / 440, c * 35 / 440);
        resize(c, c * 704 / 440);
        mScale = c / 440.0f;
    }

    ui->label_mirror_title->setText(tr("str_connected_name:"));
    ui->label_mirror->setWordWrap(true);

    const struct
    {
        QWidget *widget;
        int base;
        int weight;
    } fonts[] = {
        {ui->btn_client_name, 16, 75}, {ui->mDeviceListTitle, 21, 75}, {ui->mWindowTitle, 20, 75},
        {ui->btnDisconnect, 16, 50},   {ui->label_mirror, 17, 50},     {ui->label_mirror_title, 17, 50},
        {ui->btnMirrorStart, 21, 50},  {ui->label, 27, 50},            {ui->cbvoice, 17, 50},
        {ui->btn_preview, 21, 50},     {ui->btn_send_file, 21, 50},
    };
    for (const auto &entry : fonts)
        setWidgetFont(entry.widget, static_cast<int>(mScale * entry.base), entry.weight);
}

void QuorilWindowCient::showWindow()
{
    show();
    const QString stored = getClientName();
    if (!stored.isEmpty()) {
        ui->btn_client_name->setText(stored);
        return;
    }

    mRenameDialog.move(x() + (width() - mRenameDialog.width()) / 2, y() + (height() - mRenameDialog.height()) / 2);
    mRenameDialog.loadName();
    const int result = mRenameDialog.exec();
    // An accepted blank field stores nothing; every request to a receiver
    // carries the name, so the sender never goes without one.
    if (result != QDialog::Accepted || getClientName().isEmpty())
        setClientName(QSysInfo::machineHostName());
    ui->btn_client_name->setText(getClientName());
}

void QuorilWindowCient::updateWidgets()
{
    QLOG_DEBUG() << "QuorilWindowCient::updateWidgets";
    QLOG_DEBUG() << "isWindowReceiver:" << mIsWindowReceiver;
    if (!mIsWindowReceiver) {
        QLOG_DEBUG() << "currentName:" << mReceiverName;
    }
    ui->label_mirror->setText(mReceiverName);
    ui->btn_send_file->setVisible(mIsWindowReceiver);

    // A Windows receiver's property names it (and its moderator mode) here.

    if (mStream) {
        ui->BtnstartLarge->setStyleSheet(QLatin1String(kStopStyle));
        ui->btnMirrorStart->setText(tr("str_stopmirror"));
    } else {
        ui->btnMirrorStart->setText(mModerated ? tr("str_requsetmirror") : tr("str_startmirror"));
        ui->BtnstartLarge->setStyleSheet(QLatin1String(kStartStyle));
    }
}

void QuorilWindowCient::teardown()
{
    ui->stackedWidget->setCurrentWidget(ui->page_devicelist);
    {
        QMutexLocker lock(&mWindowMutex);
        // The control links and the server property are dropped here, the
        // reconnecting dialog hidden.
        stopSession();
        // A running preview is closed here.
    }
}

void QuorilWindowCient::stopSession()
{
    // A running stream is stopped and deleted here.
    updateWidgets();
}

void QuorilWindowCient::updateTheUI()
{
    // Counts for the whole process: the list is purged on every second tick.
    static int ticks = 0;
    ++ticks;
    if (ticks % 2 == 0)
        ui->listWidget->purgeStaleDevices();
}

void QuorilWindowCient::deviceAvailibleList(void *list)
{
    auto *devices = static_cast<QList<DeviceInfo> *>(list);
    for (const DeviceInfo &device : *devices)
        QLOG_DEBUG() << "deviceAvailibleList:" << device.name << device.ip << device.feature;
    ui->listWidget->updateDeviceList(devices);
    delete devices;
}

void QuorilWindowCient::showAbout()
{
    QLOG_DEBUG() << "QuorilWindowCient::showAbout";
    showAboutBox();
}

void QuorilWindowCient::checkUpdate()
{
    QLOG_DEBUG() << "QuorilWindowCient::checkUpdate";
}

void QuorilWindowCient::on_cbvoice_stateChanged(int state)
{
    if (state == Qt::Checked)
        setSoundEnable(1);
    else if (state != Qt::PartiallyChecked)
        setSoundEnable(0);
}

void QuorilWindowCient::on_btn_client_name_clicked()
{
    mRenameDialog.move(x() + (width() - mRenameDialog.width()) / 2, y() + (height() - mRenameDialog.height()) / 2);
    mRenameDialog.loadName();
    if (mRenameDialog.exec() == QDialog::Accepted)
        ui->btn_client_name->setText(getClientName());
}

// Not wired yet: connecting, mirroring and reconnecting arrive with the control
// links and the stream control.
void QuorilWindowCient::on_clicked_connect_device(QString address, bool windowsReceiver, QString name)
{
    Q_UNUSED(address);
    Q_UNUSED(windowsReceiver);
    Q_UNUSED(name);
}

void QuorilWindowCient::onStreamError(int error)
{
    Q_UNUSED(error);
}

void QuorilWindowCient::onStreamSuccess() {}

void QuorilWindowCient::updatePageWidget(int status)
{
    Q_UNUSED(status);
}

void QuorilWindowCient::updateServerProperty(QString property)
{
    Q_UNUSED(property);
}

void QuorilWindowCient::changeConnectToServer(QString address)
{
    Q_UNUSED(address);
}

void QuorilWindowCient::on_btnMirrorStart_clicked() {}

void QuorilWindowCient::on_BtnstartLarge_clicked() {}

void QuorilWindowCient::on_btnDisconnect_clicked() {}

void QuorilWindowCient::initNetWorkInfo() {}

// Not wired yet: file push, downloads and the preview arrive with the web
// servers, the download manager and the preview window.
void QuorilWindowCient::downloadFile(QString url)
{
    Q_UNUSED(url);
}

void QuorilWindowCient::on_btn_send_file_clicked() {}

void QuorilWindowCient::on_btn_preview_clicked() {}
