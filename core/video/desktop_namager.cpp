#include "core/video/desktop_namager.h"
#include "core/video/desktop_dccapture.h"
#include "core/video/desktop_dxgicapture.h"
#include "core/codec/video_codec.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/duplication.h"
#include "platform/osversion.h"
#include "platform/screen.h"

#include <QGuiApplication>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

const char kVisibleKey[] = "quoril_desktop_uac_visible";
const char kFrameKey[] = "quoril_desktop_uac";
const int kConnectTimeoutMs = 3000;
const int kWriteTimeoutMs = 3000;
const int kPieceBytes = 600;
const int kHeaderBytes = 128;
const int kMaxFps = 120;

// Shared by every pipeline of the run (one stream at a time).
std::atomic<bool> sDxgiCaptureFailed{false};
std::atomic<bool> sDxgiUsable{false};

uint32_t now() { return platform::tickCount(); }

} // namespace

VideoSettings VideoSettings::read(QSettings &settings, int width, int height)
{
    VideoSettings s;
    const float perPixel = settings.value(QStringLiteral("/Video/bitrate")).toFloat();
    if (perPixel > 0)
        s.bitrate = float(width) * perPixel * float(height);
    else if (width * height <= 1296000)
        s.bitrate = float(int(double(width) * 6.0 * double(height)));
    else
        s.bitrate = 5767168.0f;

    const int fps = settings.value(QStringLiteral("/Video/fps")).toInt();
    // Above 120 the interval would vanish and the loop spin without ever sleeping.
    s.fps = fps >= 1 ? qMin(fps, kMaxFps) : 20;
    const int gop = settings.value(QStringLiteral("/Video/gop_size")).toInt();
    s.gopSize = gop >= 1 ? gop : s.fps * 43200;
    const int keyint = settings.value(QStringLiteral("/Video/keyint_min")).toInt();
    s.keyintMin = keyint >= 1 ? keyint : 17;
    auto positive = [&settings](const char *key, float fallback) {
        const float v = settings.value(QLatin1String(key)).toFloat();
        return v > 0 ? v : fallback;
    };
    s.qblur = positive("/Video/qblur", 0.5f);
    s.qcompress = positive("/Video/qcompress", 0.5f);
    s.maxRateFactor = positive("/Video/rc_max_rate", 1.0f);
    s.bufferFactor = positive("/Video/rc_buffer_size", 2.0f);
    return s;
}

uint64_t videoTimestamp(uint32_t tickMs)
{
    const uint64_t seconds = tickMs / 1000;
    const double fraction = double(tickMs % 1000) * 1000.0 * 4294967296.0 / 1000000.0;
    return (seconds << 32) | uint64_t(uint32_t(fraction));
}

QByteArray videoPacketHeader(uint32_t length, uint16_t type, uint64_t timestamp)
{
    QByteArray header(kHeaderBytes, '\0');
    auto *p = reinterpret_cast<uint8_t *>(header.data());
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(length >> (8 * i));
    p[4] = uint8_t(type);
    p[5] = uint8_t(type >> 8);
    for (int i = 0; i < 8; ++i)
        p[8 + i] = uint8_t(timestamp >> (8 * i));
    return header;
}

desktop_namager::desktop_namager(const QString &address)
    : m_statistics(new QString), m_address(new QString(address))
{
    const platform::ScreenSize size = platform::screen().primarySize();
    QSettings ini(QStringLiteral("Quoril.ini"), QSettings::IniFormat);
    m_settings = VideoSettings::read(ini, size.width, size.height);
    openEncoder(size.width, size.height);
    m_visibleMemory.setKey(QLatin1String(kVisibleKey));
    m_frameMemory.setKey(QLatin1String(kFrameKey));
    m_status.storeRelease(StatusOk);
    m_configurationPending.storeRelease(1);
}

desktop_namager::~desktop_namager()
{
    if (m_running.loadAcquire())
        stopMirror();
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
    delete m_address;
    video_encoder_close(m_encoder);
    if (m_visibleMemory.isAttached())
        m_visibleMemory.detach();
    if (m_frameMemory.isAttached())
        m_frameMemory.detach();
    delete m_statistics;
}

bool desktop_namager::openEncoder(int width, int height)
{
    m_encoder = video_encoder_open(width, height, width, height, int(m_settings.bitrate), m_settings.fps,
                                   m_settings.gopSize, m_settings.keyintMin, m_settings.qblur, m_settings.qcompress,
                                   m_settings.maxRateFactor, m_settings.bufferFactor);
    if (!m_encoder) {
        QLOG_ERROR() << "video encoder could not be opened for" << width << "x" << height;
    }
    return m_encoder != nullptr;
}

QString desktop_namager::statistics() const
{
    QMutexLocker lock(&m_statisticsLock);
    return *m_statistics;
}

bool desktop_namager::dxgiCaptureFailed()
{
    return sDxgiCaptureFailed.load();
}

bool desktop_namager::isDxgiCaptureUsable()
{
    if (sDxgiUsable.load())
        return true;
    if (platform::osVersionCode(platform::osVersion().version()) < platform::OsVersion8)
        return false;
    if (!platform::duplication().usable())
        return false;
    sDxgiUsable.store(true);
    return true;
}

void desktop_namager::ScreenCaptureInit()
{
    if (isDxgiCaptureUsable() && QGuiApplication::screens().size() <= 1 && !sDxgiCaptureFailed.load())
        m_grabber = new desktop_dxgicapture();
    else
        m_grabber = new desktop_dccapture();
    QLOG_DEBUG() << "desktop_namager::ScreenCaptureInit";
}

void desktop_namager::ScreenCaptureUninit()
{
    delete m_grabber;
    m_grabber = nullptr;
    QLOG_DEBUG() << "desktop_namager::ScreenCaptureUninit";
}

void desktop_namager::startMirror()
{
    QMutexLocker lock(&m_startStopLock);
    log_printf("desktop_namage startMirror begin \n");
    if (m_running.loadAcquire()) {
        log_printf("desktop_namager already running\n");
        return;
    }
    if (m_thread) {
        // A run that ended by itself: its thread has quit or is about to.
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    m_ownerThread = QThread::currentThread();
    m_thread = new QThread();
    moveToThread(m_thread);
    connect(m_thread, SIGNAL(started()), this, SLOT(doWork()));
    m_configurationPending.storeRelease(1);
    m_stopRequested.storeRelease(0);
    const int runs = m_runs.loadAcquire();
    m_thread->start(QThread::InheritPriority);
    // A run can end before this loop first looks (a refused connection), so its start counts too.
    while (m_running.loadAcquire() == 0 && m_runs.loadAcquire() == runs) {
        log_printf("desktop_namager wait thread start");
        QThread::msleep(20);
    }
    log_printf("desktop_namage startMirror over \n");
}

void desktop_namager::stopMirror()
{
    QMutexLocker lock(&m_startStopLock);
    log_printf("desktop_namage stopMirror \n");
    if (m_running.loadAcquire()) {
        m_stopRequested.storeRelease(1);
        while (m_running.loadAcquire())
            QThread::msleep(20);
    }
    log_printf("desktop_namager stopMirror over  \n");
}

void desktop_namager::doWork()
{
    log_printf("desktop_namager::doWork");
    m_running.storeRelease(1);
    m_runs.ref();
    m_socket = new QTcpSocket();
    if (!m_encoder) {
        // Nothing to send with: the stream fails at once, like a connection that was not made.
        QLOG_ERROR() << "video pipeline has no encoder; not streaming";
        m_status.storeRelease(StatusNotConnected);
        platform::sleepMs(40);
    } else {
        m_socket->connectToHost(*m_address, quint16(m_port), QIODevice::ReadWrite);
        m_framesInWindow = 0;
        m_bytesInWindow = 0;
        m_windowStart = now();
        if (!m_socket->waitForConnected(kConnectTimeoutMs)) {
            m_status.storeRelease(StatusNotConnected);
            platform::sleepMs(40);
        } else {
            m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            ScreenCaptureInit();
            runLoop();
            ScreenCaptureUninit();
        }
    }
    delete m_socket;
    m_socket = nullptr;

    // Back to the owner before reporting the end, so that a later start can move us again.
    QThread *thread = QThread::currentThread();
    disconnect(thread, SIGNAL(started()), this, SLOT(doWork()));
    if (m_ownerThread && m_ownerThread != thread)
        moveToThread(m_ownerThread);
    // The stop flag first: once running reads 0 a new start may already have begun.
    m_stopRequested.storeRelease(0);
    m_running.storeRelease(0);
    log_printf("desktop_namager::doWork over");
    thread->quit();
}

void desktop_namager::runLoop()
{
    const uint32_t interval = uint32_t(1000 / m_settings.fps);
    uint32_t lastFrameStart = 0;
    while (!m_stopRequested.loadAcquire()) {
        const uint32_t elapsed = now() - lastFrameStart;
        if (elapsed < interval && interval - elapsed > 5)
            platform::sleepMs(interval - elapsed);

        int capacity = VIDEO_OUTPUT_BUFFER_SIZE;
        const platform::ScreenSize screen = platform::screen().primarySize();
        const int w = screen.width, h = screen.height;
        if (w != m_encoder->source_width || h != m_encoder->source_height)
            m_reinitialise = true;
        if (m_reinitialise) {
            log_printf("reinit encoder begin");
            video_encoder_close(m_encoder);
            m_encoder = nullptr;
            ScreenCaptureUninit();
            ScreenCaptureInit();
            if (!openEncoder(w, h)) {
                m_status.storeRelease(StatusNotConnected);
                break;
            }
            m_configurationPending.storeRelease(1);
            m_reinitialise = false;
            log_printf("reinit encoder over");
        }

        const uint32_t frameStart = now();
        uint32_t grabTime = 0;
        bool fromService = false;
        unsigned char *frame = sharedFrame(w, h, &fromService);
        if (!fromService) {
            frame = m_grabber->grab();
            grabTime = now() - frameStart;
        }

        if (frame) {
            if (m_stopRequested.loadAcquire())
                break;
            const int expected = w * h * 4;
            if (m_grabber->bufferSize() == expected) {
                video_encoder_encode(m_encoder, frame, m_encoder->output_buffer, &capacity);
                const int size = capacity;
                const uint32_t processing = now() - frameStart - grabTime;
                if (size == 0) {
                    log_printf("encoder frame output delayed...... ");
                } else {
                    int result = 0;
                    if (m_configurationPending.loadAcquire()) {
                        AVCodecContext *ctx = m_encoder->context;
                        result = sendVideoPacket(ctx->extradata, ctx->extradata_size, CodecConfiguration);
                        const uint8_t *data = m_encoder->output_buffer;
                        for (int i = 0; i <= size - 5; ++i) {
                            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
                                sendVideoPacket(data + i, size - i, EncodedFrame);
                                break;
                            }
                        }
                        m_configurationPending.storeRelease(0);
                    } else {
                        result = sendVideoPacket(m_encoder->output_buffer, size, EncodedFrame);
                    }
                    if (result != 0) {
                        log_printf("emit status ");
                        m_status.storeRelease(StatusDisconnected);
                        break;
                    }
                    ++m_framesInWindow;
                    m_bytesInWindow += size;
                    if (now() - m_windowStart > 1000) {
                        const QString line = QStringLiteral("%1 FPS %2 KB/S %3/%4 ms")
                                                 .arg(m_framesInWindow)
                                                 .arg(m_bytesInWindow / 1024)
                                                 .arg(grabTime)
                                                 .arg(processing);
                        {
                            QMutexLocker lock(&m_statisticsLock);
                            *m_statistics = line;
                        }
                        m_framesInWindow = 0;
                        m_bytesInWindow = 0;
                        m_windowStart = now();
                    }
                }
            } else {
                QLOG_DEBUG() << "Screen resolution changed";
            }
        }
        if (!frame && m_grabber->bufferSize() == 0) {
            // A duplication that cannot even size itself: the plain grabber for the rest of the run.
            sDxgiCaptureFailed.store(true);
            m_reinitialise = true;
        }
        if (!m_running.loadAcquire())
            break;
        lastFrameStart = frameStart;
    }
}

unsigned char *desktop_namager::sharedFrame(int width, int height, bool *fromService)
{
    *fromService = false;
    if (!m_visibleMemory.attach(QSharedMemory::ReadWrite))
        return nullptr;
    int visible = 0;
    m_visibleMemory.lock();
    if (m_visibleMemory.size() >= int(sizeof visible))
        std::memcpy(&visible, m_visibleMemory.constData(), sizeof visible);
    m_visibleMemory.unlock();
    m_visibleMemory.detach();
    if (visible != 1)
        return nullptr;

    // The service provides the frames now: with nothing valid from it, this interval sends nothing.
    *fromService = true;
    log_printf("attach begin");
    if (!m_frameMemory.attach(QSharedMemory::ReadWrite))
        return nullptr;
    log_printf("attach over");
    unsigned char *frame = nullptr;
    m_frameMemory.lock();
    const qint64 expected = qint64(width) * height * 4;
    int count = 0;
    // The segment is the service's: its size is checked before anything past the count is read.
    if (m_frameMemory.size() >= int(sizeof count)) {
        std::memcpy(&count, m_frameMemory.constData(), sizeof count);
        if (count == expected && m_grabber->bufferSize() == expected &&
            qint64(m_frameMemory.size()) >= qint64(sizeof count) + expected) {
            std::memcpy(m_grabber->buffer(), static_cast<const char *>(m_frameMemory.constData()) + sizeof count,
                        size_t(expected));
            frame = m_grabber->buffer();
        }
    }
    m_frameMemory.unlock();
    m_frameMemory.detach();
    return frame;
}

bool desktop_namager::waitWritten()
{
    // Up to 3000 ms for the piece to leave, looking at the stop request and the connection in between.
    const uint32_t start = now();
    while (m_socket->bytesToWrite() > 0 && m_socket->state() == QAbstractSocket::ConnectedState &&
           !m_stopRequested.loadAcquire() && now() - start < uint32_t(kWriteTimeoutMs))
        m_socket->waitForBytesWritten(50);
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

int desktop_namager::sendVideoPacket(const uint8_t *payload, int length, int type)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        QLOG_DEBUG() << "51030 socket state is disconnect";
        return -1;
    }
    const QByteArray header = videoPacketHeader(uint32_t(length), uint16_t(type), videoTimestamp(now()));
    if (m_socket->write(header) != header.size())
        return -1;
    m_socket->flush();
    int sent = 0;
    while (sent < length && !m_stopRequested.loadAcquire() &&
           m_socket->state() == QAbstractSocket::ConnectedState) {
        const int piece = qMin(kPieceBytes, length - sent);
        if (m_socket->write(reinterpret_cast<const char *>(payload) + sent, piece) != piece)
            break;
        m_socket->flush();
        waitWritten();
        sent += piece;
    }
    // A packet cut off by a lost connection is a failed send; one cut short by a stop is not.
    if (sent < length && !m_stopRequested.loadAcquire())
        return -1;
    if (m_socket->state() != QAbstractSocket::ConnectedState && !m_stopRequested.loadAcquire())
        return -1;
    return 0;
}
