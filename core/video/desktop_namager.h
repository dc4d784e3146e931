// The video pipeline: grabs the desktop, encodes it as H.264 and sends it to
// the receiver's TCP 51030, one frame at a time on a private thread (grab,
// convert and encode, send, wait), so a slow network lowers the frame rate
// instead of queueing frames. The stream control polls its status.
#pragma once

#include <QAtomicInt>
#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSharedMemory>
#include <QString>

#include <cstdint>

class IScreenGrabber;
class QSettings;
class QTcpSocket;
class QThread;
struct video_encoder;

// The "/Video/*" settings with their defaults and limits for a w x h screen.
struct VideoSettings
{
    float bitrate = 0;     // bits per second
    int fps = 20;          // 1..120
    int gopSize = 0;
    int keyintMin = 17;
    float qblur = 0.5f;
    float qcompress = 0.5f;
    float maxRateFactor = 1.0f;
    float bufferFactor = 2.0f;

    static VideoSettings read(QSettings &settings, int width, int height);
};

// The 32.32 fixed-point seconds of a tick count.
uint64_t videoTimestamp(uint32_t tickMs);
// The 128-byte header of a video packet.
QByteArray videoPacketHeader(uint32_t length, uint16_t type, uint64_t timestamp);

class desktop_namager : public QObject
{
    Q_OBJECT
public:
    enum PacketType { CodecConfiguration = 256, EncodedFrame = 257 };
    enum Status { StatusOk = 0, StatusDisconnected = 259, StatusNotConnected = 260 };

    explicit desktop_namager(const QString &address);
    ~desktop_namager() override;

    void startMirror();
    void stopMirror();

    // 0 while healthy, 259 or 260 once the run ended early; safe from any thread.
    int status() const { return m_status.loadAcquire(); }
    // The latest "%1 FPS %2 KB/S %3/%4 ms" line (empty until the first); safe from any thread.
    QString statistics() const;

    const VideoSettings &settings() const { return m_settings; }
    // Process-wide: set once a duplication grabber could not even size itself.
    static bool dxgiCaptureFailed();

signals:
    void notifyStatus(int status);

public slots:
    void doWork();

private:
    void ScreenCaptureInit();
    void ScreenCaptureUninit();
    static bool isDxgiCaptureUsable();
    bool openEncoder(int width, int height);
    void runLoop();
    unsigned char *sharedFrame(int width, int height, bool *fromService);
    int sendVideoPacket(const uint8_t *payload, int length, int type);
    bool waitWritten();

    QAtomicInt m_status{0};
    mutable QMutex m_statisticsLock;
    QString *m_statistics;
    QMutex m_startStopLock;
    IScreenGrabber *m_grabber = nullptr;
    video_encoder *m_encoder = nullptr;
    QString *m_address;
    QThread *m_thread = nullptr;
    QThread *m_ownerThread = nullptr;
    QTcpSocket *m_socket = nullptr;
    int m_port = 51030;
    QAtomicInt m_configurationPending{1};
    QAtomicInt m_running{0};
    QAtomicInt m_stopRequested{0};
    QAtomicInt m_runs{0};
    int m_framesInWindow = 0;
    int m_bytesInWindow = 0;
    uint32_t m_windowStart = 0;
    VideoSettings m_settings;
    bool m_reinitialise = false;
    QSharedMemory m_visibleMemory;
    QSharedMemory m_frameMemory;
};
