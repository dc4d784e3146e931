#include "ui/quorilwindowcient.h"
#include "ui/desktop_preview_tv_and_board.h"
#include "ui_quorilwindowcient.h"

#include "core/settings/settings.h"
#include "core/discovery/desktop_mdns.h"
#include "core/link/connectstatus.h"
#include "core/link/desktop_connect_manager.h"
#include "core/link/desktop_connect_manager_android.h"
#include "core/link/mirrorstatemanager.h"
#include "core/link/serverproperty.h"
#include "core/stream/desktop_rtsp.h"
#include "core/transfer/downloadmanager.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "ui/confirmmessagebox.h"
#include "ui/connectingdialog.h"
#include "ui/dialogrequestmirror.h"
#include "ui/elidedtext.h"
#include "ui/filedownloaddialog.h"
#include "ui/messagebox.h"
#include "ui/widgetfont.h"
#include "web/qtserver/httplistener.h"
#include "web/qtserver/staticfilecontroller.h"
#include "web/standalone/webserver.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHostAddress>
#include <QLabel>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

const char kStartStyle[] = "background-color:transparent;border-image: url(:/res/start_mirror.png);";
const char kStopStyle[] = "background-color:transparent;border-image: url(:/res/stop_mirror.png);";
// Discovery batches up to this size are logged record by record.
constexpr int kLoggedRecords = 8;
// The connected page wraps the receiver's name; this many lines of it show.
constexpr int kReceiverNameLines = 2;

// The receiver's port for the push-file command, and how long a push waits for it.
const quint16 kPushPort = 8121;
const int kPushConnectMs = 4000;

const char kPushPatterns[] =
    "*.txt *.pdf *.c *.htm *.html *.doc *.docx *.xml *.xls *.xlsx *.ppt *.pptx"
    " *.jpg *.gif *.bmp *.png *.jpeg"
    " *.mp3 *.ra *.m4r *.ogg *.flac *.aac *.dts *.amr"
    " *.flv *.f4v *.pmp *.3gp *.mov *.3gpp *.asf *.avi *.m4v *.mov *.mpe *.mpeg *.rmvb *.ts *.tp *.m2ts *.wmv *.mp4 *.mkv";

void logWebServerError(client_connection *, const request_info *, const char *message)
{
    QLOG_ERROR() << "file server:" << message;
}

} // namespace

FileDownloadDialog *fileDownloadDialogInstance()
{
    // Set up on the first call and destroyed at exit; the dialog itself never is.
    static QMutex mutex;
    static QAtomicPointer<FileDownloadDialog> dialog;
    if (FileDownloadDialog *existing = dialog.loadAcquire())
        return existing;
    QMutexLocker lock(&mutex);
    if (!dialog.loadRelaxed())
        dialog.storeRelease(new FileDownloadDialog());
    return dialog.loadRelaxed();
}

QuorilWindowCient::QuorilWindowCient(QWidget *parent)
    : QCommonWindow(parent), ui(new Ui::QuorilWindowCient)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowStaysOnTopHint);
    ui->setupUi(this);
    // The form's code makes no connections by name (its build leaves them out): the
    // receiver list's slot has a name of that pattern with no object behind it, which
    // the by-name pass would report at every start. The form's own slots, then, here.
    connect(ui->btnMirrorStart, &QPushButton::clicked, this, &QuorilWindowCient::on_btnMirrorStart_clicked);
    connect(ui->BtnstartLarge, &QPushButton::clicked, this, &QuorilWindowCient::on_BtnstartLarge_clicked);
    connect(ui->btnDisconnect, &QPushButton::clicked, this, &QuorilWindowCient::on_btnDisconnect_clicked);
    connect(ui->cbvoice, &QCheckBox::stateChanged, this, &QuorilWindowCient::on_cbvoice_stateChanged);
    connect(ui->btn_client_name, &QPushButton::clicked, this, &QuorilWindowCient::on_btn_client_name_clicked);
    connect(ui->btn_send_file, &QPushButton::clicked, this, &QuorilWindowCient::on_btn_send_file_clicked);
    connect(ui->btn_preview, &QPushButton::clicked, this, &QuorilWindowCient::on_btn_preview_clicked);
    ui->stackedWidget->setCurrentWidget(ui->page_devicelist);

    // Connected before the thread starts, so that not even the first answer is lost.
    mDiscovery = new desktop_mdns();
    connect(mDiscovery, &desktop_mdns::notifyResults, this, &QuorilWindowCient::deviceAvailibleList);
    mDiscovery->startDiscovery();

    connect(ui->btn_min, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(ui->btn_close, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    connect(ui->listWidget, &QuorilDeviceListView::connect_device_signal, this,
            &QuorilWindowCient::on_clicked_connect_device);
    connect(&mRenameDialog, &QDialog::accepted, this, [this] { ui->btn_client_name->setText(getClientName()); });

    applyScale();

    if (getSoundEnable() == 1)
        ui->cbvoice->setChecked(true);

    mReconnectingDialog = new ConnectingDialog();
    // The user gave up on the reconnection: it ends now, not at the next attempt.
    connect(mReconnectingDialog, &ConnectingDialog::cancelled, this, &QuorilWindowCient::onReconnectCanceled);
    connect(mReconnectingDialog, &QDialog::rejected, this, &QuorilWindowCient::onReconnectCanceled);
    mPermissionDialog = new DialogRequestMirror();

    // The reconnection waits on timers, so the window goes on painting and answering.
    mReconnectWatch = new QTimer(this);
    mReconnectWatch->setInterval(20);
    connect(mReconnectWatch, &QTimer::timeout, this, &QuorilWindowCient::onReconnectWatchTick);
    mReconnectPause = new QTimer(this);
    mReconnectPause->setSingleShot(true);
    mReconnectPause->setTimerType(Qt::PreciseTimer);
    connect(mReconnectPause, &QTimer::timeout, this, &QuorilWindowCient::onReconnectPauseOver);

    teardown();

    startWebServers();

    mHousekeepingTimer = new QTimer();
    connect(mHousekeepingTimer, &QTimer::timeout, this, &QuorilWindowCient::updateTheUI);
    mHousekeepingTimer->start(4000);

    // The preview window: created once, kept for the whole run (no Qt parent; it hides this window).
    mPreviewWindow = new desktop_preview_tv_and_board(this);
    mConfirmBox = new ConfirmMessagebox();
    connect(mConfirmBox, &QDialog::finished, this, &QuorilWindowCient::onOfferAnswered);
    mDownloadDialog = fileDownloadDialogInstance();
    mDownloadManager = new DownloadManager();
    connect(mDownloadManager, &DownloadManager::EventDownloadStart, mDownloadDialog,
            &FileDownloadDialog::Slot_EventDownloadStart);
    connect(mDownloadManager, &DownloadManager::EventDownloadError, mDownloadDialog,
            &FileDownloadDialog::Slot_EventDownloadError);
    connect(mDownloadManager, &DownloadManager::EventDownloadStopped, mDownloadDialog,
            &FileDownloadDialog::Slot_EventDownloadStopped);
    connect(mDownloadManager, &DownloadManager::EventDownloadFinish, mDownloadDialog,
            &FileDownloadDialog::Slot_EventDownloadFinish);
    connect(mDownloadManager, &DownloadManager::EventDownloadProgress, mDownloadDialog,
            &FileDownloadDialog::Slot_EventDownloadProgress);
    connect(mDownloadDialog, &FileDownloadDialog::signal_cancleDownload, mDownloadManager,
            &DownloadManager::Slot_CancelDownload);
}

QuorilWindowCient::~QuorilWindowCient()
{
    QLOG_DEBUG() << "QuorilWindowCient::~QuorilWindowCient";
    QMutexLocker lock(&mWindowMutex);

    // From here on nothing may show this window again.
    if (mPreviewWindow)
        mPreviewWindow->shutdown();

    stopReconnectTimers();
    // Here the window may wait: the Windows link still says goodbye to the receiver.
    stopLinks();
    mRetiringLinks.finishAll();
    // Sends TEARDOWN unless a reconnection is under way (or the stop was already asked for).
    if (mStream) {
        if (!mStreamStopping)
            mStream->setReconnecting(mReconnection.active());
        mStream->stopRTSP();
        delete mStream;
        mStream = nullptr;
    }
    mStreamStopping = false;
    mStartPending = false;

    updateWidgets();

    // Its destructor ends the discovery thread and waits for it.
    delete mDiscovery;
    mDiscovery = nullptr;

    delete mStateChannel;
    mStateChannel = nullptr;
    mPermissionDialog->stopAuthThread();
    delete mPreviewWindow; // its workers are stopped already
    mPreviewWindow = nullptr;
    if (mWebServerContext) {
        ws_shutdown(mWebServerContext);
        mWebServerContext = nullptr;
    }

    mHousekeepingTimer->stop();
    delete mHousekeepingTimer;
    mHousekeepingTimer = nullptr;
    delete mConfirmBox;
    mConfirmBox = nullptr;
    // The dialog stays for the process; only its link to this window's manager goes.
    delete mDownloadManager;
    mDownloadManager = nullptr;
    delete mReconnectingDialog;
    mReconnectingDialog = nullptr;
    delete mPermissionDialog;
    mPermissionDialog = nullptr;
    delete mServerProperty;
    mServerProperty = nullptr;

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

    // Behind the dialog the window looks as it will: the name bar carries the name the
    // sender gets unless one is typed, and the dialog stands below the list's notice
    // rather than over it.
    ui->btn_client_name->setText(QSysInfo::machineHostName());
    QPoint at(x() + (width() - mRenameDialog.width()) / 2, y() + (height() - mRenameDialog.height()) / 2);
    if (const QLabel *notice = ui->listWidget->emptyView()) {
        const int textBottom = notice->mapTo(this, QPoint(0, (notice->height() + notice->fontMetrics().height()) / 2)).y();
        const int below = y() + textBottom + notice->fontMetrics().height();
        at.setY(qMax(at.y(), qMin(below, y() + height() - mRenameDialog.height())));
    }
    mRenameDialog.move(at);
    mRenameDialog.loadName();
    const int result = mRenameDialog.exec();
    // An accepted blank field stores nothing; every request to a receiver
    // carries the name, so the sender never goes without one.
    if (result != QDialog::Accepted || getClientName().isEmpty())
        setClientName(QSysInfo::machineHostName());
    ui->btn_client_name->setText(getClientName());
}

// Setting a style sheet polishes the button again even when it is the same one, which
// costs the window tens of milliseconds on a busy machine; the state rarely changes it.
void QuorilWindowCient::setLargeButtonStyle(const char *style)
{
    const QString sheet = QLatin1String(style);
    if (ui->BtnstartLarge->styleSheet() != sheet)
        ui->BtnstartLarge->setStyleSheet(sheet);
}

void QuorilWindowCient::updateWidgets()
{
    QLOG_DEBUG() << "QuorilWindowCient::updateWidgets";
    QLOG_DEBUG() << "isWindowReceiver:" << mIsWindowReceiver;
    if (!mIsWindowReceiver) {
        QLOG_DEBUG() << "currentName:" << mReceiverName;
    }
    // Names come from the receiver: two wrapped lines at most, the rest in the tooltip.
    elidedtext::show(ui->label_mirror, mReceiverName, QString(), kReceiverNameLines);
    // Without its file server the program has nothing to push from.
    ui->btn_send_file->setVisible(mIsWindowReceiver && mWebServerContext);

    if (mServerProperty && mIsWindowReceiver) {
        QLOG_DEBUG() << "mProperty:" << mServerProperty->serverName;
        elidedtext::show(ui->label_mirror, mServerProperty->serverName, mModerated ? tr("(Moderator)") : QString(),
                         kReceiverNameLines);
    }

    // While a stream ends the buttons wait for it; they show the start again once it has.
    ui->BtnstartLarge->setEnabled(!mStreamStopping);
    ui->btnMirrorStart->setEnabled(!mStreamStopping);
    if (mStream) {
        setLargeButtonStyle(kStopStyle);
        ui->btnMirrorStart->setText(tr("str_stopmirror"));
    } else {
        ui->btnMirrorStart->setText(mModerated ? tr("str_requsetmirror") : tr("str_startmirror"));
        setLargeButtonStyle(kStartStyle);
    }
}

void QuorilWindowCient::teardown()
{
    ui->stackedWidget->setCurrentWidget(ui->page_devicelist);
    QMutexLocker lock(&mWindowMutex);
    stopLinks();
    delete mServerProperty;
    mServerProperty = nullptr;
    // The moderator mode belonged to that receiver's property.
    mModerated = false;
    mReconnectingDialog->hide();
    stopSession();
    if (mPreviewWindow && mPreviewWindow->isPreviewing())
        mPreviewWindow->closePreview();
}

// Lets go of whichever control link exists: it is asked to stop, ends by itself
// (the Windows link says goodbye first) and is deleted when it reports its end.
// Its reports from then on are not this window's business.
void QuorilWindowCient::stopLinks()
{
    mRetiringLinks.retire(mWindowsLink, this);
    mWindowsLink = nullptr;
    mRetiringLinks.retire(mOtherLink, this);
    mOtherLink = nullptr;
}

bool QuorilWindowCient::mirroringPageShown() const
{
    return ui->stackedWidget->currentWidget() == ui->page_mirroring;
}

// Asks the running stream, if any, to end; TEARDOWN goes out unless a reconnection
// is under way. The stream ends on its own thread and reports it (onStreamEnded);
// a start asked for meanwhile waits for that.
void QuorilWindowCient::stopStream()
{
    mStartPending = false;
    if (!mStream || mStreamStopping)
        return;
    mStream->setReconnecting(mReconnection.active());
    if (!mStream->requestStop()) {
        // It had ended by itself already.
        delete mStream;
        mStream = nullptr;
        return;
    }
    mStreamStopping = true;
}

void QuorilWindowCient::onStreamEnded()
{
    if (sender() != mStream || !mStreamStopping)
        return; // a stream that ended by itself stays until it is stopped
    mStream->deleteLater();
    mStream = nullptr;
    mStreamStopping = false;
    QLOG_DEBUG() << "stream ended";
    if (mStartPending) {
        mStartPending = false;
        startSessionTo(mPendingAddress);
        return;
    }
    updateWidgets();
}

void QuorilWindowCient::stopSession()
{
    stopStream();
    updateWidgets();
}

void QuorilWindowCient::startSession()
{
    startSessionTo(mReceiverAddress);
}

// A new state channel and stream control for the address. A stream that still runs is
// ended first, so the window never runs two.
void QuorilWindowCient::startSessionTo(const QString &address)
{
    stopStream();
    if (mStreamStopping) {
        // Two streams to one receiver would fight over its ports: this one waits.
        mStartPending = true;
        mPendingAddress = address;
        updateWidgets();
        return;
    }
    delete mStateChannel;
    mStateChannel = new MirrorStateManager(address);
    mStream = new desktop_rtsp(address.toLocal8Bit().constData());
    // Connected before the start so that an early failure is not lost.
    connect(mStream, &desktop_rtsp::onStreamError, this, &QuorilWindowCient::onStreamError, Qt::QueuedConnection);
    connect(mStream, &desktop_rtsp::onStreamSuccess, this, &QuorilWindowCient::onStreamSuccess, Qt::QueuedConnection);
    connect(mStream, &desktop_rtsp::streamEnded, this, &QuorilWindowCient::onStreamEnded);
    mStream->startRTSP();
    updateWidgets();
}

void QuorilWindowCient::updateTheUI()
{
    // Counts for the whole process: the list is purged on every second tick.
    static int ticks = 0;
    ++ticks;
    if (ticks % 2 == 0) {
        ui->listWidget->purgeStaleDevices();
        updateHttpAccess();
    }
}

void QuorilWindowCient::deviceAvailibleList(void *list)
{
    auto *devices = static_cast<QList<DeviceInfo> *>(list);
    // A LAN's answers are logged one by one; a flood's only by their number.
    if (devices->size() <= kLoggedRecords) {
        for (const DeviceInfo &device : *devices)
            QLOG_DEBUG() << "deviceAvailibleList:" << device.name << device.ip << device.feature;
    } else {
        QLOG_DEBUG() << "deviceAvailibleList:" << devices->size() << "records";
    }
    ui->listWidget->updateDeviceList(devices);
    delete devices;
    updateHttpAccess();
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
    // Shown without an event loop of its own; an accepted name reaches the name bar
    // through accepted().
    mRenameDialog.setWindowModality(Qt::ApplicationModal);
    mRenameDialog.show();
    mRenameDialog.raise();
    mRenameDialog.activateWindow();
}

void QuorilWindowCient::on_clicked_connect_device(QString address, bool windowsReceiver, QString name)
{
    QMutexLocker lock(&mWindowMutex);
    // One link at a time: a link still there from an earlier pick goes first.
    stopLinks();
    mIsWindowReceiver = windowsReceiver;
    mReceiverName = name;
    mReceiverAddress = address;
    QLOG_DEBUG() << "isWindow:" << windowsReceiver << "  name:" << name;
    if (windowsReceiver) {
        mWindowsLink = new desktop_connect_manager(address);
        connect(mWindowsLink, &desktop_connect_manager::report_status, this, &QuorilWindowCient::updatePageWidget);
        connect(mWindowsLink, &desktop_connect_manager::report_server_property, this,
                &QuorilWindowCient::updateServerProperty);
        connect(mWindowsLink, &desktop_connect_manager::report_change_server, this,
                &QuorilWindowCient::changeConnectToServer);
        connect(mWindowsLink, &desktop_connect_manager::report_download_file, this, &QuorilWindowCient::downloadFile);
        mWindowsLink->start();
    } else {
        mOtherLink = new desktop_connect_manager_android(address);
        connect(mOtherLink, &desktop_connect_manager_android::report_status_signal, this,
                &QuorilWindowCient::updatePageWidget);
        mOtherLink->start();
    }
    updateWidgets();
}

void QuorilWindowCient::updatePageWidget(int status)
{
    QLOG_DEBUG() << "update page widget " << status;
    switch (status) {
    case CONNECT_STATUS_CONNECTING:
        ui->stackedWidget->setCurrentWidget(ui->page_connecting);
        break;
    case CONNECT_STATUS_CONNECT_FAILED:
    case CONNECT_STATUS_DISCONNECTED:
        teardown();
        break;
    case CONNECT_STATUS_CONNECTED:
        ui->stackedWidget->setCurrentWidget(ui->page_mirroring);
        break;
    case CONNECT_STATUS_PASSWORD_ERROR: {
        // A box of its own that goes when closed; the window goes back to the list meanwhile.
        auto *box = new messageBox(nullptr);
        box->setMessage(QObject::tr("str_password_erro"));
        box->show();
        teardown();
        break;
    }
    case CONNECT_STATUS_START_MIRROR:
        stopSession();
        startSession();
        break;
    case CONNECT_STATUS_STOP_MIRROR:
        stopSession();
        break;
    case CONNECT_STATUS_PROPERTY_FAILED:
        // The link has ended: like a failed connect, back to the list instead of
        // leaving the user on the connecting page with no way out.
        QLOG_DEBUG() << "Get Server Property  failed!";
        teardown();
        break;
    default:
        break;
    }
}

void QuorilWindowCient::updateServerProperty(QString property)
{
    QLOG_DEBUG() << "QuorilWindowCient::updateServerProperty";
    delete mServerProperty;
    mServerProperty = new ServerProperty(property);
    mModerated = mServerProperty->isModerator();
    updateWidgets();
    QLOG_DEBUG() << "QuorilWindowCient::updateServerProperty";
}

void QuorilWindowCient::changeConnectToServer(QString address)
{
    QMutexLocker lock(&mWindowMutex);
    startSessionTo(address);
}

void QuorilWindowCient::on_btnMirrorStart_clicked()
{
    startOrStopClicked(false);
}

void QuorilWindowCient::on_BtnstartLarge_clicked()
{
    startOrStopClicked(true);
}

// A click within 1000 ms of an accepted start is ignored; a stop never waits.
void QuorilWindowCient::startOrStopClicked(bool largeButton)
{
    const uint32_t sinceStart = platform::tickCount() - mLastStartTick;
    if (sinceStart <= 1000)
        return;
    // The stream is ending: its end shows the start button again.
    if (mStreamStopping)
        return;
    if (mStream) {
        stopStream();
        updateWidgets();
        mLastStartTick = 0;
        return;
    }
    if (mIsWindowReceiver) {
        if (largeButton && !mWindowsLink) {
            QLOG_DEBUG() << "connect_manager is null...";
            return;
        }
        mPermissionDialog->move(x() + (width() - mPermissionDialog->width()) / 2,
                                y() + (height() - mPermissionDialog->height()) / 2);
        if (mModerated) {
            if (!mPermissionDialog->requestMirror(mReceiverAddress))
                return;
            // The dialog ran its own event loop: the link may have gone meanwhile.
            if (!mWindowsLink || !mirroringPageShown() || mStream)
                return;
        }
    } else if (largeButton && !mOtherLink) {
        QLOG_DEBUG() << "connect_manager is null...";
        return;
    }
    startSession();
    mLastStartTick = platform::tickCount();
}

void QuorilWindowCient::on_btnDisconnect_clicked()
{
    updatePageWidget(CONNECT_STATUS_DISCONNECTED);
}

void QuorilWindowCient::endReconnection()
{
    stopReconnectTimers();
    updatePageWidget(CONNECT_STATUS_DISCONNECTED);
    mReconnection.reset();
}

void QuorilWindowCient::stopReconnectTimers()
{
    mReconnectWatch->stop();
    mReconnectPause->stop();
}

void QuorilWindowCient::onStreamError(int error)
{
    QLOG_INFO() << "onStreamError is " << error << "(" << mReconnection.attempts() << ")";
    // An error of a stream that has already been replaced or stopped is old news.
    if ((sender() && sender() != mStream) || mStreamStopping) {
        QLOG_INFO() << "onStreamError from a stream that has ended, ignored";
        return;
    }
    if (error == StreamVideoEncoderMissing || error == StreamScreenUnavailable) {
        // Local and permanent: every retry would fail the same way. Say so once.
        QLOG_ERROR() << (error == StreamVideoEncoderMissing ? "the video encoder is missing; no reconnection"
                                                            : "the desktop gives no screen to share; no reconnection");
        stopReconnectTimers();
        mReconnectingDialog->hide();
        mReconnection.reset();
        stopSession();
        // A window of its own (the box's flags make it a plain child widget under a parent).
        auto *box = new messageBox(nullptr);
        box->setMessage(error == StreamVideoEncoderMissing ? tr("str_video_encoder_missing") : tr("str_screen_refused"));
        box->show();
        return;
    }
    mReconnection.begin();
    if (!mirroringPageShown()) {
        QLOG_INFO() << "Mirror Window has exited,cancel reconnect...";
        stopReconnectTimers();
        mReconnectingDialog->hide();
        mReconnection.reset();
        return;
    }
    if (mReconnection.exhausted()) {
        QLOG_ERROR() << "reconnect exit,because max reconnect time reached....";
        endReconnection();
        return;
    }
    if (mReconnection.canceledByUser(mReconnectingDialog->isHidden())) {
        QLOG_ERROR() << "reconnect exit,because user canceled....";
        endReconnection();
        return;
    }
    stopSession();

    // For 1000 ms: a message on the state channel means the receiver's user ended the mirroring.
    mReconnectPause->stop();
    mReconnectWatchElapsed.start();
    mReconnectWatch->start();
}

// Events ran since the chain's last step: a disconnect, a new stream or an ended
// chain leaves nothing more for it to do.
bool QuorilWindowCient::reconnectionStillWanted() const
{
    return mReconnection.active() && mirroringPageShown() && !(mStream && !mStreamStopping) &&
           (mWindowsLink || mOtherLink);
}

void QuorilWindowCient::onReconnectWatchTick()
{
    if (mStateChannel && mStateChannel->isMirroring.loadAcquire() == 0) {
        mReconnectWatch->stop();
        QLOG_ERROR() << "Movari is disconnected by user cutoff";
        mReconnectingDialog->hide();
        mReconnection.reset();
        mPermissionDialog->stopAuthThread();
        return;
    }
    if (!mReconnection.active()) {
        mReconnectWatch->stop();
        return;
    }
    if (mReconnectWatchElapsed.elapsed() < 1000)
        return;
    mReconnectWatch->stop();
    if (!reconnectionStillWanted()) {
        QLOG_INFO() << "Mirror Window has changed,cancel reconnect...";
        return;
    }
    if (mReconnection.attempts() >= 1)
        mReconnectingDialog->showAttempt(mReconnection.attempts());
    int32_t sinceAttempt = 0;
    const uint32_t pause = mReconnection.pauseBeforeNextAttempt(&sinceAttempt);
    QLOG_ERROR() << "reconnect interval time " << sinceAttempt;
    mReconnectPause->start(int(pause));
}

void QuorilWindowCient::onReconnectPauseOver()
{
    if (!reconnectionStillWanted()) {
        QLOG_INFO() << "Mirror Window has changed,cancel reconnect...";
        return;
    }
    mReconnection.countAttempt();
    startSession();
}

// The reconnecting dialog's Cancel: back to the receiver list at once.
void QuorilWindowCient::onReconnectCanceled()
{
    if (!mReconnection.active())
        return;
    QLOG_ERROR() << "reconnect exit,because user canceled....";
    endReconnection();
}

void QuorilWindowCient::onStreamSuccess()
{
    // A stream already asked to stop came up too late to count.
    if (sender() && (sender() != mStream || mStreamStopping))
        return;
    if (mReconnection.succeeded()) {
        QLOG_INFO() << "  Reconnect success....";
        setLargeButtonStyle(kStopStyle);
        ui->btnMirrorStart->setText(tr("str_stopmirror"));
    }
    mReconnectingDialog->hide();
}

void QuorilWindowCient::initNetWorkInfo() {}

void QuorilWindowCient::downloadFile(QString url)
{
    // One question at a time: an offer that comes meanwhile waits its turn, so
    // that one file's answer never fetches another.
    if (mOfferAsked) {
        if (mWaitingOffers.size() >= kWaitingOffers) {
            QLOG_INFO() << "download offer refused: too many offers waiting";
            return;
        }
        mWaitingOffers.append(url);
        return;
    }
    askOffer(url);
}

void QuorilWindowCient::askOffer(const QString &url)
{
    mOfferAsked = true;
    mAskedOffer = QUrl(url, QUrl::TolerantMode);
    // The question names the file as it will be saved, not as the receiver spelt it.
    const QString question = tr("Allow download file") + QLatin1Char('(')
                             + DownloadManagerHTTP::savedFileName(mAskedOffer) + QStringLiteral(")?");
    mConfirmBox->ask(question);
}

// The question box closed, by whatever means. A box closed while it asked
// nothing (a key sent to it hidden) answers no offer.
void QuorilWindowCient::onOfferAnswered(int answer)
{
    if (!mOfferAsked)
        return;
    mOfferAsked = false;
    const QUrl target = mAskedOffer;
    mAskedOffer.clear();
    if (answer == QDialog::Accepted)
        mDownloadManager->download(target);
    if (!mWaitingOffers.isEmpty())
        askOffer(mWaitingOffers.takeFirst());
}

void QuorilWindowCient::on_btn_preview_clicked()
{
    mPreviewWindow->setBoardMode(mIsWindowReceiver);
    if (mPreviewWindow->isPreviewing()) {
        mPreviewWindow->stopPreview();
        return;
    }
    mPreviewWindow->startPreview(mReceiverAddress);
    mPreviewWindow->showNormal();
}

void QuorilWindowCient::startWebServers()
{
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/webserver/webserver.ini");
    auto *docrootSettings = new QSettings(path, QSettings::IniFormat, this);
    docrootSettings->beginGroup(QStringLiteral("docroot"));
    auto *controller = new StaticFileController(docrootSettings, this);
    auto *listenerSettings = new QSettings(path, QSettings::IniFormat, this);
    listenerSettings->beginGroup(QStringLiteral("listener"));
    // It listens at once: the receivers it may answer are set before any can ask.
    mHttpListener = new HttpListener(listenerSettings, controller, this);
    updateHttpAccess();

    mWebServerContext = ws_start();
    if (!mWebServerContext) {
        QLOG_ERROR() << "file server: cannot start, pushing files is off";
        return;
    }
    ws_set_error_logger(mWebServerContext, &logWebServerError);
    ws_set_option(mWebServerContext, "root", "");
    mPushedFiles.install(mWebServerContext);
    const int port = ws_listen_first_free(mWebServerContext, mWebServerPort, 65535 - mWebServerPort + 1);
    if (port == 0) {
        QLOG_ERROR() << "file server: no free port from" << mWebServerPort << "up, pushing files is off";
        ws_shutdown(mWebServerContext);
        mWebServerContext = nullptr;
        return;
    }
    mWebServerPort = port;
    QLOG_INFO() << "file server listening on port" << mWebServerPort;
}

// The Qt server answers loopback and the receivers the list shows now.
void QuorilWindowCient::updateHttpAccess()
{
    if (!mHttpListener)
        return;
    const QStringList shown = ui->listWidget->shownAddresses();
    // The receivers listed now keep their place in discovery's batches too.
    if (mDiscovery)
        mDiscovery->setPreferredAddresses(shown);
    QList<QHostAddress> peers;
    for (const QString &address : shown) {
        const QHostAddress peer(address);
        if (!peer.isNull())
            peers << peer;
    }
    mHttpListener->accessPolicy().setAllowedPeers(peers);
}

void QuorilWindowCient::on_btn_send_file_clicked()
{
    mPermissionDialog->move(x() + (width() - mPermissionDialog->width()) / 2,
                            y() + (height() - mPermissionDialog->height()) / 2);
    if (mModerated && !mPermissionDialog->requestMirror(mReceiverAddress))
        return;

    const QUrl desktop = QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    const QUrl file = QFileDialog::getOpenFileUrl(this, tr("openfile"), desktop, QLatin1String(kPushPatterns));
    if (file.toLocalFile().isEmpty())
        return;
    // The dialogs ran event loops of their own: the receiver may have gone meanwhile.
    if (!mWindowsLink || !mirroringPageShown()) {
        QLOG_DEBUG() << "push: the receiver has gone, nothing pushed";
        return;
    }
    pushFile(file, QStringLiteral("file/upload"));
}

void QuorilWindowCient::pushFile(const QUrl &file, const QString &type)
{
    qDebug() << "ip:" << mReceiverAddress.toLocal8Bit();
    if (!mWebServerContext) {
        QLOG_ERROR() << "push: no file server, nothing pushed";
        return;
    }
    const QString localPath = file.toLocalFile();
    // Offered before the receiver hears of it, so that its fetch cannot come first.
    const std::string fileName = QFile::encodeName(localPath).toStdString();
    if (!mPushedFiles.grant(mWebServerContext, fileName, mReceiverAddress.toStdString())) {
        QLOG_ERROR() << "push: cannot offer" << localPath;
        return;
    }

    // A local socket: closed when the command has gone out, or when it could not.
    QTcpSocket socket;
    socket.connectToHost(mReceiverAddress, kPushPort, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kPushConnectMs)) {
        QLOG_DEBUG() << "connect failed";
        mPushedFiles.revoke(fileName, mReceiverAddress.toStdString());
        return;
    }
    QLOG_DEBUG() << "connect success";

    socket.write(QStringLiteral("auth\r\n test %1 %2 \r\n\r\n").arg(mWebServerPort).arg(QStringLiteral("Quoril")).toUtf8());
    socket.flush();
    const QByteArray encodedPath = localPath.toUtf8().toPercentEncoding();
    socket.write((QStringLiteral("Openfile\r\nOpen /") + QString::fromLatin1(encodedPath) + QLatin1Char(' ') + type
                  + QLatin1Char(' ') + QStringLiteral("\r\n"))
                     .toLocal8Bit());
    socket.flush();

    // From now on a broken stream means the receiver went to the file, not a
    // fault: it ends without a reconnection.
    if (mStateChannel)
        mStateChannel->isMirroring.storeRelease(0);

    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kPushConnectMs)) {
    }
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(1000);
}
