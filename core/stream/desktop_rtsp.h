// One mirroring stream to one receiver: the control connection on TCP 51040 with
// its SETUP exchange and OPTIONS heartbeat, and the video, sound and input
// pipelines it creates and ends. Errors reach the owner as StreamError codes.
#pragma once

#include "core/identity/hardinfomanager.h"
#include "core/stream/rtsp_messages.h"
#include "core/workers/private_thread.h"

#include <QAtomicInt>
#include <QObject>
#include <QString>

#include <memory>

class HttpRequest;
class QElapsedTimer;
class QTcpSocket;
class desktop_namager;
class desktop_audio;
class desktop_mouse;
class pointercontrl;

enum StreamError {
    StreamNoError = 0,
    StreamControlConnectFailed = 256,
    StreamHeartbeatFailed = 258,
    StreamVideoSendFailed = 259,
    StreamVideoConnectFailed = 260,
    // The video encoder cannot be opened on this machine: a local failure no retry mends.
    StreamVideoEncoderMissing = 261,
    // The desktop gives no screen to capture (its user refused to share it): no retry mends it.
    StreamScreenUnavailable = 262,
};

class desktop_rtsp : public QObject
{
    Q_OBJECT
public:
    explicit desktop_rtsp(const char *address);
    ~desktop_rtsp() override;

    // Returns once the stream's loop runs (or has already ended); a no-op while it runs.
    void startRTSP();
    // Returns once the loop has ended and the pipelines are gone; at once when not running.
    void stopRTSP();
    // Asks the stream to end and returns at once; streamEnded follows once it has.
    // false when it was not running (nothing is to follow).
    bool requestStop();
    // From startRTSP until the stream's thread has ended its run.
    bool isActive() const { return m_thread.isRunning(); }
    // true: the stream ends without TEARDOWN (the owner starts it again).
    void setReconnecting(bool reconnecting);

    int audioDataPort() const { return m_audioDataPort; }

    // The sound encoder every later stream opens ("libfdk_aac" unless changed); lets a
    // build without that encoder run the sound path with another one.
    static void setAudioEncoderName(const QByteArray &name);

signals:
    void onStreamError(int code);
    void notifyFPS(QString statistics);
    void onStreamSuccess();
    // On the owner's thread once the stream has ended (asked to or by itself).
    void streamEnded();

private:
    void doWork();
    bool connectControl();
    void setupStreams();
    // false, starting nothing, when there is no video encoder.
    enum class MirrorStart { started, encoderMissing, noScreen, stopped };
    MirrorStart startMirror();
    void stopMirror();
    int sendRequestOptions();
    void sendRequestTeardown();
    void sendRequest(rtsp::Verb verb, const QByteArray &body);
    QByteArray readReply();
    // Feeds reply what arrives until it is whole (true), gave up, or timeoutMs
    // have passed on since.
    bool feedReply(HttpRequest &reply, const QElapsedTimer &since, int timeoutMs);
    // Whether a whole reply to the heartbeat came within its wait.
    bool heartbeatAnswered();
    // Waits for data like waitForReadyRead, but gives up early once a stop is asked for.
    bool waitForData(int timeoutMs);
    QByteArray makeVideoBody();

    // Made and ended on the stream's own thread.
    std::unique_ptr<QTcpSocket> m_socket;
    std::unique_ptr<desktop_namager> m_video;
    std::unique_ptr<desktop_audio> m_audio;
    desktop_mouse *m_mouse = nullptr;
    std::unique_ptr<pointercontrl> m_input;
    QString m_address;
    int m_controlPort = 51040;
    int m_audioDataPort = 0;
    int m_replyControlPort = 0;
    int m_cseq = 0;
    QAtomicInt m_reconnecting{0};
    int m_heartbeatFailures = 0;
    // The heartbeat reply read so far.
    std::unique_ptr<HttpRequest> m_heartbeatReply;
    HardInfoManager m_identity;
    PrivateThread m_thread{this};
};
