// The sender's main window: a frameless, top-most frame over three pages (the
// receiver list, the connecting notice and the mirroring controls). It owns
// discovery, the link to the chosen receiver and the running stream, and shuts
// every worker down before it goes.
#pragma once

#include "core/workers/retirer.h"
#include "ui/dialog_change_name.h"
#include "ui/pushedfileaccess.h"
#include "ui/qcommonwindow.h"
#include "ui/reconnection.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>

namespace Ui {
class QuorilWindowCient;
}

class ConfirmMessagebox;
class ConnectingDialog;
class DialogRequestMirror;
class DownloadManager;
class FileDownloadDialog;
class HttpListener;
class MirrorStateManager;
class QTimer;
class ServerProperty;
class desktop_connect_manager;
class desktop_connect_manager_android;
class desktop_mdns;
class desktop_preview_tv_and_board;
class desktop_rtsp;
struct server_context;

// The download dialog of the whole process: made on the first call, never deleted.
FileDownloadDialog *fileDownloadDialogInstance();

class QuorilWindowCient : public QCommonWindow
{
    Q_OBJECT

public:
    explicit QuorilWindowCient(QWidget *parent = nullptr);
    ~QuorilWindowCient() override;

    // Shows the window and makes sure the sender has a display name.
    void showWindow();
    // Brings the mirroring page's labels and start buttons in line with the link and stream.
    void updateWidgets();

private slots:
    void deviceAvailibleList(void *list);
    void on_clicked_connect_device(QString address, bool windowsReceiver, QString name);
    void showAbout() override;
    void checkUpdate() override;
    void onStreamError(int error);
    void onStreamSuccess();
    void onStreamEnded();
    void onReconnectWatchTick();
    void onReconnectPauseOver();
    void onReconnectCanceled();
    void updatePageWidget(int status);
    void updateServerProperty(QString property);
    void changeConnectToServer(QString address);
    void downloadFile(QString url);
    void onOfferAnswered(int answer);
    void on_btnMirrorStart_clicked();
    void on_BtnstartLarge_clicked();
    void on_btnDisconnect_clicked();
    void initNetWorkInfo();
    void updateTheUI();
    void on_cbvoice_stateChanged(int state);
    void on_btn_client_name_clicked();
    void on_btn_send_file_clicked();
    void on_btn_preview_clicked();

private:
    // Sets the large start button's style sheet only when it changes.
    void setLargeButtonStyle(const char *style);
    void applyScale();
    void teardown();
    void stopLinks();
    void startSession();
    void startSessionTo(const QString &address);
    void stopSession();
    void stopStream();
    void startOrStopClicked(bool largeButton);
    void endReconnection();
    void stopReconnectTimers();
    bool reconnectionStillWanted() const;
    bool mirroringPageShown() const;
    void startWebServers();
    void updateHttpAccess();
    void pushFile(const QUrl &file, const QString &type);
    void askOffer(const QString &url);

    Ui::QuorilWindowCient *ui;
    desktop_mdns *mDiscovery = nullptr;
    desktop_connect_manager *mWindowsLink = nullptr;
    desktop_connect_manager_android *mOtherLink = nullptr;
    desktop_rtsp *mStream = nullptr;
    // The stream has been asked to stop and has not reported its end yet.
    bool mStreamStopping = false;
    // A start asked for while the previous stream was still ending.
    bool mStartPending = false;
    QString mPendingAddress;
    uint32_t mLastStartTick = 0;
    ConnectingDialog *mReconnectingDialog = nullptr;
    MirrorStateManager *mStateChannel = nullptr;
    Reconnection mReconnection;
    // The reconnection's watch of the state channel and its pause before an attempt.
    QTimer *mReconnectWatch = nullptr;
    QElapsedTimer mReconnectWatchElapsed;
    QTimer *mReconnectPause = nullptr;
    // Links on their way out: asked to stop, deleted once they report their end.
    WorkerRetirer mRetiringLinks;
    HttpListener *mHttpListener = nullptr;
    ServerProperty *mServerProperty = nullptr;
    bool mModerated = false;
    DialogRequestMirror *mPermissionDialog = nullptr;
    bool mIsWindowReceiver = false;
    QString mReceiverName;
    QString mReceiverAddress;
    QTimer *mHousekeepingTimer = nullptr;
    float mScale = 1.0f;
    Dialog_change_name mRenameDialog;
    int mWebServerPort = 8989;
    server_context *mWebServerContext = nullptr;
    desktop_preview_tv_and_board *mPreviewWindow = nullptr;
    QMutex mWindowMutex;
    DownloadManager *mDownloadManager = nullptr;
    ConfirmMessagebox *mConfirmBox = nullptr;
    // Offers that came while another was being asked about: each waits its turn,
    // and a receiver that offers more than a few at once has the rest refused.
    static constexpr int kWaitingOffers = 4;
    bool mOfferAsked = false;
    QUrl mAskedOffer; // what the question on screen is about
    QStringList mWaitingOffers;
    FileDownloadDialog *mDownloadDialog = nullptr;
    // Declared after the context's pointer, but the destructor shuts the server
    // down in its body, before any member goes.
    PushedFileAccess mPushedFiles;
};
