// The video pipeline: grabs the desktop, encodes it as H.264 and sends it to
// the receiver's TCP 51030. The private thread grabs and converts each frame and
// hands it to the encode stage, which encodes and sends it while the next one is
// grabbed; the hand-over holds one frame, so a slow network lowers the frame rate
// instead of queueing frames. The stream control polls its status.
#pragma once

#include "core/codec/video_codec.h"
#include "core/video/encode_stage.h"
#include "core/video/iscreengrabber.h"
#include "core/video/video_socket_sink.h"
#include "core/workers/private_thread.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSharedMemory>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class QSettings;
struct video_encoder;
struct AVFrame;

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
    // Whether the constructor could open the video encoder: without it nothing can be
    // streamed, now or on a retry.
    bool hasEncoder() const { return m_encoder != nullptr; }
    // The encoder every later pipeline opens ("libx264" unless changed; lets a test ask
    // for one this machine does not have).
    static void setEncoderName(const QByteArray &name);
    // Process-wide: set once a duplication grabber could not even size itself.
    static bool dxgiCaptureFailed();

signals:
    void notifyStatus(int status);

private:
    void doWork();
    void ScreenCaptureInit();
    void ScreenCaptureUninit();
    static bool isDxgiCaptureUsable();
    bool openEncoder(int width, int height);

    // The steps of one frame interval, in the order runLoop takes them.
    void runLoop();
    static EncodeStage::Clock::time_point nextDue(EncodeStage::Clock::time_point due,
                                                  EncodeStage::Clock::time_point started,
                                                  std::chrono::microseconds interval);
    void pace(EncodeStage::Clock::time_point due);
    void holdForTheStage();
    bool reopenOnResize(int width, int height);
    unsigned char *nextFrame(int width, int height, uint32_t frameStart, uint32_t *grabTime);
    bool convertAndHandOver(unsigned char *frame, int width, int height, uint32_t frameStart, uint32_t grabTime,
                            std::chrono::microseconds interval);
    bool encodeAndSend(AVFrame *picture, uint32_t frameStart, uint32_t grabTime);
    void recordStatistics(int bytes, uint32_t grabTime, uint32_t processing);

    unsigned char *sharedFrame(int width, int height, bool *fromService);
    bool serviceProvidesFrames();
    bool stopRequested() const { return m_thread.stopRequested(); }

    QAtomicInt m_status{0};
    mutable QMutex m_statisticsLock;
    QString m_statistics;
    std::unique_ptr<IScreenGrabber> m_grabber;
    video_encoder *m_encoder = nullptr;
    QString m_address;
    int m_port = 51030;
    std::unique_ptr<VideoPacketSink> m_sink;
    QAtomicInt m_configurationPending{1};
    int m_framesInWindow = 0;
    int m_bytesInWindow = 0;
    uint32_t m_windowStart = 0;
    VideoSettings m_settings;
    bool m_reinitialise = false;
    QSharedMemory m_visibleMemory;
    QSharedMemory m_frameMemory;
    bool m_serviceChecked = false;
    bool m_serviceVisible = false;
    uint32_t m_lastServiceCheck = 0;
    std::atomic<bool> m_sendFailed{false}; // set by the encode stage, read by the loop
    RecentDurations m_grabUs;                  // from the start of a grab to its end
    EncodeStage::Clock::time_point m_grabStarted;
    bool m_gaveUpPicture = false;              // a picture was given up while the stage's job ran on
    bool m_renewedPicture = false;             // a picture was grabbed again, the stage's job running longer than a grab
    int m_changedFirst = 0, m_changedRows = -1; // rows the last grab changed; -1: any
    std::vector<video_rect> m_changedRects;     // where known, the rectangles within them
    EncodeStage m_stage;
    PrivateThread m_thread{this};
};
