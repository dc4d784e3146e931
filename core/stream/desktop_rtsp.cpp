#include "core/stream/desktop_rtsp.h"

#include "core/settings/settings.h"
#include "core/audio/desktop_audio.h"
#include "core/input/pointercontrl.h"
#include "core/video/desktop_namager.h"
#include "core/stream/rtsp_messages.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/osversion.h"
#include "platform/power.h"
#include "platform/screen.h"
#include "web/http/httprequest.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>

namespace {

// Whether the SETUP body marks the sender as running on Windows 8 or later; the
// answer is printed the way the receiver's support staff expect to see it.
bool window8upVersion()
{
    const platform::OsVersionInfo version = platform::osVersion().version();
    if (version.platformId == platform::OsVersionInfo::WindowsNT && version.major == 6 && version.minor == 2) {
        std::printf("win8 or win10");
        std::fflush(stdout);
        return true;
    }
    const char *name = nullptr;
    if (version.major == 5 && version.minor == 1)
        name = "xp\n";
    else if (version.major == 5 && version.minor == 2)
        name = "windows 2003\n";
    else if (version.major == 6 && version.minor == 0)
        name = "vista and 2008\n";
    else if (version.major == 6 && version.minor == 1)
        name = "2008 R2 and Windows 7\n";
    if (name) {
        std::printf("%s", name);
        std::fflush(stdout);
    }
    return false;
}

// How often the waits on the receiver look whether a stop was asked for.
const int kStopLookMs = 50;
// How long a heartbeat waits for its reply.
const int kHeartbeatWaitMs = 1000;

QByteArray &audioEncoderName()
{
    static QByteArray name("libfdk_aac");
    return name;
}

} // namespace

void desktop_rtsp::setAudioEncoderName(const QByteArray &name)
{
    audioEncoderName() = name;
}

desktop_rtsp::desktop_rtsp(const char *address)
    : m_address(address ? QString::fromLocal8Bit(address) : QString())
{
    m_thread.setFinishedHandler([this] { emit streamEnded(); });
}

desktop_rtsp::~desktop_rtsp()
{
    qDebug() << "~desktop_rtsp\n";
    // Deleting a running stream is its owner's mistake; end it rather than hang.
    m_thread.stop();
}

void desktop_rtsp::startRTSP()
{
    QLOG_DEBUG() << "startRTSP start";
    QLOG_DEBUG() << "desktop_rtsp wait thread start";
    if (!m_thread.start([this] { doWork(); })) {
        QLOG_DEBUG() << "desktop_rtsp already running";
    }
    QLOG_DEBUG() << "startRTSP over--";
}

void desktop_rtsp::stopRTSP()
{
    QLOG_DEBUG() << "stopRTSP begin";
    m_thread.stop();
    QLOG_DEBUG() << "stopRTSP over\n";
}

bool desktop_rtsp::requestStop()
{
    QLOG_DEBUG() << "desktop_rtsp stop requested";
    return m_thread.requestStop();
}

void desktop_rtsp::setReconnecting(bool reconnecting)
{
    m_reconnecting.storeRelease(reconnecting ? 1 : 0);
}

void desktop_rtsp::doWork()
{
    QLOG_DEBUG() << "RTSP Thread start";
    platform::power().keepAwake(true);

    if (connectControl() && !m_thread.stopRequested()) {
        setupStreams();
        bool encoderMissing = false;
        // Stopped while the receiver kept us waiting: nothing was started to stop.
        if (!m_thread.stopRequested()) {
            // Without a video encoder or a screen the stream never starts: that is known
            // before it reports itself started, and it ends at once (an error: no TEARDOWN).
            // A stop that came while the desktop asked its user is no error.
            const MirrorStart started = startMirror();
            if (started == MirrorStart::started) {
                emit onStreamSuccess();
            } else if (started != MirrorStart::stopped) {
                encoderMissing = true;
                const int error = started == MirrorStart::noScreen ? StreamScreenUnavailable : StreamVideoEncoderMissing;
                emit onStreamError(error);
                QLOG_INFO() << "Rtsp exit with stream err code = " << error;
            }
        }

        m_heartbeatFailures = 0;
        m_heartbeatReply.reset();
        uint32_t lastHeartbeat = 0;
        uint32_t lastStatistics = 0;
        while (!encoderMissing) {
            if (m_thread.stopRequested()) {
                QLOG_INFO() << "Rtsp req quit...";
                break;
            }
            const int videoStatus = m_video ? m_video->status() : 0;
            if (videoStatus != 0) {
                emit onStreamError(videoStatus);
                QLOG_INFO() << "Rtsp exit with stream err code = " << videoStatus;
                break;
            }
            QThread::msleep(20);
            if (platform::tickCount() - lastHeartbeat > 999) {
                if (sendRequestOptions() != 0) {
                    ++m_heartbeatFailures;
                    QLOG_INFO() << "Rtsp heartbeat timeout: " << m_heartbeatFailures;
                } else {
                    m_heartbeatFailures = 0;
                }
                lastHeartbeat = platform::tickCount();
            }
            if (m_socket->state() != QAbstractSocket::ConnectedState) {
                QLOG_DEBUG() << "socket(51040) disconnect " << m_socket->errorString();
                m_heartbeatFailures = 4;
                emit onStreamError(StreamHeartbeatFailed);
                QLOG_INFO() << "Rtsp socket exit with socket state: " << m_socket->state();
                break;
            }
            if (platform::tickCount() - lastStatistics > 1000) {
                lastStatistics = platform::tickCount();
                emit notifyFPS(m_video ? m_video->statistics() : QString());
            }
            if (m_heartbeatFailures >= 4) {
                emit onStreamError(StreamHeartbeatFailed);
                QLOG_INFO() << "Rtsp exit with heartbeat timeout " << int(StreamHeartbeatFailed);
                break;
            }
        }

        const int videoStatus = m_video ? m_video->status() : 0;
        if (encoderMissing) {
            stopMirror();
        } else if (m_reconnecting.loadAcquire() || m_heartbeatFailures >= 4 || videoStatus > 0) {
            QLOG_INFO() << "Rtsp exit and begin reconnecting ";
            stopMirror();
        } else {
            QLOG_INFO() << "Rtsp send Teardown server ui...";
            sendRequestTeardown();
            stopMirror();
        }
    }

    platform::power().keepAwake(false);
    m_socket.reset();
    QLOG_DEBUG() << "RTSP Thread stop";
}

bool desktop_rtsp::connectControl()
{
    m_socket.reset(new QTcpSocket());
    m_socket->connectToHost(m_address, quint16(m_controlPort), QIODevice::ReadWrite);
    QLOG_DEBUG() << "RTSP connect start";
    // One wait: a waitForConnected that times out gives the attempt up, so it cannot be
    // cut into slices; a stop asked for meanwhile is seen right after (the owner's thread
    // does not wait for it).
    if (m_socket->waitForConnected(3000))
        return true;
    if (m_thread.stopRequested())
        return false;
    QLOG_DEBUG() << "RTSP connect failed";
    QThread::msleep(40);
    emit onStreamError(StreamControlConnectFailed);
    return false;
}

QByteArray desktop_rtsp::makeVideoBody()
{
    const QString name = getClientName();
    const QString ip = m_identity.getIpAddress();
    const QString mac = m_identity.getMacAddress();
    log_printf("IP: %s, Name: %s Mac:%s", ip.toLocal8Bit().constData(), name.toLocal8Bit().constData(),
               mac.toLocal8Bit().constData());
    return rtsp::videoBody(name, ip, mac, window8upVersion());
}

void desktop_rtsp::sendRequest(rtsp::Verb verb, const QByteArray &body)
{
    const QByteArray header = rtsp::requestHeader(verb, m_address, m_cseq++, body.size());
    m_socket->write(header);
    if (!body.isEmpty())
        m_socket->write(body);
    m_socket->flush();
    if (m_socket->bytesToWrite() > 0)
        m_socket->waitForBytesWritten(3000);
}

void desktop_rtsp::setupStreams()
{
    sendRequest(rtsp::Verb::Setup, makeVideoBody());
    readReply();
    if (m_thread.stopRequested())
        return;
    sendRequest(rtsp::Verb::Setup, rtsp::audioBody());
    m_audioDataPort = rtsp::dataPortFromReply(readReply());
}

// A reply is read until the parser has all of it, gave up, or 3000 ms passed:
// a reply that arrives in several pieces still yields its body.
QByteArray desktop_rtsp::readReply()
{
    // A reply that is already buffered (it came with the previous one) is parsed at once.
    if (m_socket->bytesAvailable() == 0 && !waitForData(3000) && m_socket->bytesAvailable() == 0)
        return QByteArray();
    HttpRequest reply(nullptr);
    QElapsedTimer elapsed;
    elapsed.start();
    if (!feedReply(reply, elapsed, 3000))
        return QByteArray();
    const QByteArray body = reply.getBody();
    return body.size() > rtsp::MaxReplyBody ? QByteArray() : body;
}

bool desktop_rtsp::feedReply(HttpRequest &reply, const QElapsedTimer &since, int timeoutMs)
{
    while (reply.getStatus() != HttpRequest::complete && reply.getStatus() != HttpRequest::abort) {
        if (m_socket->bytesAvailable() > 0) {
            reply.readFromSocket(m_socket.get());
            continue;
        }
        const qint64 left = timeoutMs - since.elapsed();
        if (left <= 0 || !waitForData(int(left)))
            break;
    }
    return reply.getStatus() == HttpRequest::complete;
}

// Only a whole reply shows that the receiver still answers: one that drips
// bytes and never finishes a reply is as dead as a silent one. A reply not
// whole when the wait ends is kept, so one that comes late still counts once
// it is in (with the next heartbeat); bytes that form no reply are dropped.
bool desktop_rtsp::heartbeatAnswered()
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        if (!m_heartbeatReply)
            m_heartbeatReply.reset(new HttpRequest(nullptr));
        if (feedReply(*m_heartbeatReply, elapsed, kHeartbeatWaitMs)) {
            m_heartbeatReply.reset();
            return true;
        }
        if (m_heartbeatReply->getStatus() != HttpRequest::abort)
            return false;
        m_heartbeatReply.reset();
        m_socket->readAll();
    }
}

bool desktop_rtsp::waitForData(int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        const qint64 left = timeoutMs - elapsed.elapsed();
        if (left <= 0 || m_thread.stopRequested())
            return false;
        if (m_socket->waitForReadyRead(int(qMin<qint64>(kStopLookMs, left))))
            return true;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return false;
    }
}

desktop_rtsp::MirrorStart desktop_rtsp::startMirror()
{
    // On a Wayland desktop the first question for the screen asks its user to share it,
    // which may take minutes; a stop meanwhile withdraws the question.
    const platform::ScreenSize screen = platform::screen().primarySize();
    if (m_thread.stopRequested())
        return MirrorStart::stopped;
    if (screen.width <= 0 || screen.height <= 0) {
        QLOG_ERROR() << "no screen to capture (the desktop refused to share it, or has none): the stream cannot start";
        return MirrorStart::noScreen;
    }
    m_video.reset(new desktop_namager(m_address));
    if (!m_video->hasEncoder()) {
        QLOG_ERROR() << "video encoder missing: the stream cannot start";
        return MirrorStart::encoderMissing;
    }
    m_video->startMirror();
    QLOG_DEBUG() << "Audio Port: " << m_audioDataPort;
    if (m_audioDataPort > 0) {
        m_audio.reset(new desktop_audio(m_address, m_audioDataPort, audioEncoderName()));
        m_audio->startRecorder();
    }
    // A stop ends the injection at once, before the stream has ended its pipelines.
    m_input.reset(new pointercontrl(m_address, m_thread.stopFlag()));
    m_input->setDesktopMouse(m_mouse);
    return MirrorStart::started;
}

void desktop_rtsp::stopMirror()
{
    QLOG_DEBUG() << "desktop_rtsp stopMirror begin\n";
    if (m_video) {
        m_video->stopMirror();
        m_video.reset();
    }
    if (m_audio) {
        m_audio->stopRecorder();
        m_audio.reset();
    }
    if (m_input) {
        m_input->setDesktopMouse(nullptr);
        m_input.reset();
    }
    QLOG_DEBUG() << "desktop_rtsp stopMirror over\n";
}

int desktop_rtsp::sendRequestOptions()
{
    const QByteArray header = rtsp::requestHeader(rtsp::Verb::Options, m_address, m_cseq++, 0);
    const qint64 written = m_socket->write(header);
    m_socket->flush();
    if (written < 0) {
        QLOG_INFO() << "RTSP Send Heart beat failed " << m_socket->errorString();
        return int(written);
    }
    const bool answered = heartbeatAnswered();
    QLOG_INFO() << "(" << m_cseq << ")" << "HeartBeat: " << m_heartbeatFailures;
    return answered ? 0 : -1;
}

void desktop_rtsp::sendRequestTeardown()
{
    qDebug() << "desktop_rtsp sendRequestTeardown";
    sendRequest(rtsp::Verb::Teardown, makeVideoBody());
}
