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
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

const char kVisibleKey[] = "quoril_desktop_uac_visible";
const char kFrameKey[] = "quoril_desktop_uac";
const uint32_t kServiceCheckMs = 250;
// Which of the recent encodes and grabs the hold before a grab plans with. Planning with a
// shorter encode or a longer grab keeps the encoder busier but makes pictures wait for it,
// which the latency of a change pays for; planning the other way leaves the encoder idle
// until the grab ends. A grab's time is mostly its wait for the X server to finish what
// the desktop's programs asked of it first, so it varies from frame to frame by more than
// the grab itself takes. Since the conversion became short, planning for a longish encode
// and a short grab makes a change reach the receiver about a tenth sooner than the
// encodes' 0.35 quantile and the grabs' median did, for a tenth fewer frames at full motion.
const double kEncodeQuantile = 0.8;
const double kGrabQuantile = 0.25;

// Shared by every pipeline of the run (one stream at a time).
std::atomic<bool> sDxgiCaptureFailed{false};
std::atomic<bool> sDxgiUsable{false};

uint32_t now() { return platform::tickCount(); }

QByteArray &videoEncoderName()
{
    static QByteArray name("libx264");
    return name;
}

} // namespace

void desktop_namager::setEncoderName(const QByteArray &name)
{
    videoEncoderName() = name;
}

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
    // The pacing waits in microseconds, so any rate can be asked for; past the pipeline's
    // own speed it simply never rests.
    s.fps = fps >= 1 ? fps : 20;
    const int gop = settings.value(QStringLiteral("/Video/gop_size")).toInt();
    s.gopSize = gop >= 1 ? gop : int(qMin<qint64>(qint64(s.fps) * 43200, std::numeric_limits<int>::max()));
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

desktop_namager::desktop_namager(const QString &address)
    : m_address(address),
      m_sink(new VideoSocketSink(address, m_port, [this] { return stopRequested(); }))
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
    if (m_thread.isRunning())
        stopMirror();
    video_encoder_close(m_encoder);
    if (m_visibleMemory.isAttached())
        m_visibleMemory.detach();
    if (m_frameMemory.isAttached())
        m_frameMemory.detach();
}

bool desktop_namager::openEncoder(int width, int height)
{
    m_encoder = video_encoder_open_named(videoEncoderName().constData(), width, height, width, height,
                                         int(m_settings.bitrate), m_settings.fps, m_settings.gopSize,
                                         m_settings.keyintMin, m_settings.qblur, m_settings.qcompress,
                                         m_settings.maxRateFactor, m_settings.bufferFactor);
    if (!m_encoder) {
        QLOG_ERROR() << "video encoder could not be opened for" << width << "x" << height;
    }
    return m_encoder != nullptr;
}

QString desktop_namager::statistics() const
{
    QMutexLocker lock(&m_statisticsLock);
    return m_statistics;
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
        m_grabber.reset(new desktop_dxgicapture());
    else
        m_grabber.reset(new desktop_dccapture());
    QLOG_DEBUG() << "desktop_namager::ScreenCaptureInit";
}

void desktop_namager::ScreenCaptureUninit()
{
    m_grabber.reset();
    QLOG_DEBUG() << "desktop_namager::ScreenCaptureUninit";
}

void desktop_namager::startMirror()
{
    log_printf("desktop_namage startMirror begin \n");
    if (m_thread.isRunning()) {
        log_printf("desktop_namager already running\n");
        return;
    }
    m_configurationPending.storeRelease(1);
    log_printf("desktop_namager wait thread start");
    PrivateThread::Options options;
    // Named, so that a look at the process's threads (top, perf) tells which one paces the frames.
    options.name = QStringLiteral("video pipeline");
    if (!m_thread.start([this] { doWork(); }, options))
        log_printf("desktop_namager already running\n");
    log_printf("desktop_namage startMirror over \n");
}

void desktop_namager::stopMirror()
{
    log_printf("desktop_namage stopMirror \n");
    m_thread.stop();
    log_printf("desktop_namager stopMirror over  \n");
}

void desktop_namager::doWork()
{
    log_printf("desktop_namager::doWork");
    if (!m_encoder) {
        // Nothing to send with: the stream fails at once, like a connection that was not made.
        QLOG_ERROR() << "video pipeline has no encoder; not streaming";
        m_status.storeRelease(StatusNotConnected);
        platform::sleepMs(40);
    } else {
        m_framesInWindow = 0;
        m_bytesInWindow = 0;
        m_serviceChecked = false;
        m_windowStart = now();
        if (!m_sink->open()) {
            m_status.storeRelease(StatusNotConnected);
            platform::sleepMs(40);
        } else {
            ScreenCaptureInit();
            runLoop();
            ScreenCaptureUninit();
        }
        if (m_frameMemory.isAttached())
            m_frameMemory.detach();
        m_sink->close();
    }
    log_printf("desktop_namager::doWork over");
}

void desktop_namager::runLoop()
{
    // In microseconds: whole milliseconds would make 120 frames a second 125.
    const auto interval = std::chrono::microseconds(1000000 / m_settings.fps);
    // The first frame starts at once.
    EncodeStage::Clock::time_point frameDue = EncodeStage::Clock::now();
    EncodeStage::Clock::time_point frameStarted = frameDue;
    m_sendFailed.store(false);
    m_grabUs.clear();
    m_gaveUpPicture = false;
    m_renewedPicture = false;
    m_stage.start();
    while (!stopRequested()) {
        // A grab again of a picture given up or renewed belongs to the frame its pass started;
        // a frame starts when the pacing lets it, the hold for the encoder being part of it.
        const bool again = m_gaveUpPicture || m_renewedPicture;
        pace(frameDue);
        if (!again)
            frameStarted = EncodeStage::Clock::now();
        // A receiver that closed is seen here too, not only by the next send: with
        // nothing new on the screen there may be none for a long time.
        if (!m_sink->connected()) {
            log_printf("emit status ");
            m_status.storeRelease(StatusDisconnected);
            break;
        }

        const platform::ScreenSize screen = platform::screen().primarySize();
        const int w = screen.width, h = screen.height;
        if (!reopenOnResize(w, h)) {
            m_status.storeRelease(StatusNotConnected);
            break;
        }

        holdForTheStage();
        m_grabStarted = EncodeStage::Clock::now();
        const uint32_t frameStart = now();
        uint32_t grabTime = 0;
        unsigned char *frame = nextFrame(w, h, frameStart, &grabTime);
        if (frame) {
            if (stopRequested())
                break;
            if (!convertAndHandOver(frame, w, h, frameStart, grabTime, interval))
                break;
        }
        if (!frame && m_grabber->bufferSize() == 0) {
            // A duplication that cannot even size itself: the plain grabber for the rest of the run.
            sDxgiCaptureFailed.store(true);
            m_reinitialise = true;
        }
        if (!m_thread.isRunning())
            break;
        // A pass whose picture was given up or renewed has sent no frame yet: its next grab
        // is not held back by the pacing, or the change it was to show would wait a whole
        // interval more. The frame it sends counts from the pass's first grab, so that
        // renewing a picture does not lower the frame rate.
        if (!m_gaveUpPicture && !m_renewedPicture)
            frameDue = nextDue(frameDue, frameStarted, interval);
    }
    // The frame in hand is still encoded; after a stop it is sent only when its packet
    // was under way already (and then whole, within the sink's grace).
    m_stage.stop();
    if (m_sendFailed.load() && m_status.loadAcquire() == StatusOk) {
        log_printf("emit status ");
        m_status.storeRelease(StatusDisconnected);
    }
}

// While the encode stage is busy, the next grab starts only so early that it ends about
// when the stage is free: a frame grabbed sooner would only wait, older, and one grabbed
// later leaves the encoder idle. A stage that ends sooner than planned ends the hold at
// once. Once a picture was given up for the job in hand, that job (a send to a slow
// receiver, say) is waited out: grabbing again and again would only burn the CPU.
void desktop_namager::holdForTheStage()
{
    if (m_gaveUpPicture) {
        m_stage.waitIdle();
        m_gaveUpPicture = false;
        return;
    }
    EncodeStage::Clock::time_point end;
    if (!m_stage.expectedEnd(kEncodeQuantile, &end))
        return;
    const auto lead = std::chrono::microseconds(m_grabUs.quantile(kGrabQuantile));
    const auto latest = EncodeStage::Clock::now() + std::chrono::milliseconds(100);
    m_stage.waitIdleUntil(std::min(end - lead, latest));
}

// Frames keep to a schedule, one interval after the last one was due: counted from when
// the last one started, each wake-up's lateness would be added to every interval and the
// rate would fall short of "/Video/fps" by it (nearly 2 % at 120 frames a second). A frame
// that started more than an interval late starts a new schedule from itself rather than
// letting the next ones follow each other closely to make up for it.
EncodeStage::Clock::time_point desktop_namager::nextDue(EncodeStage::Clock::time_point due,
                                                       EncodeStage::Clock::time_point started,
                                                       std::chrono::microseconds interval)
{
    if (started - due > interval)
        return started + interval;
    return due + interval;
}

// No frame starts before it is due, however short the rest: skipping a short rest sends
// more frames than "/Video/fps" asks, each sized by the encoder for a whole interval, so
// the bit rate would exceed its maximum too. The tick count's milliseconds are too coarse
// for intervals of a few of them.
void desktop_namager::pace(EncodeStage::Clock::time_point due)
{
    if (EncodeStage::Clock::now() < due)
        std::this_thread::sleep_until(due);
}

// A new screen size (or a grabber that gave up) gets a fresh grabber and encoder, and the
// receiver a fresh codec configuration; false when the encoder does not open again.
bool desktop_namager::reopenOnResize(int width, int height)
{
    if (width != m_encoder->source_width || height != m_encoder->source_height)
        m_reinitialise = true;
    if (!m_reinitialise)
        return true;
    // The encode stage may still hold a picture of the encoder about to go.
    m_stage.waitIdle();
    log_printf("reinit encoder begin");
    video_encoder_close(m_encoder);
    m_encoder = nullptr;
    ScreenCaptureUninit();
    ScreenCaptureInit();
    if (!openEncoder(width, height))
        return false;
    m_configurationPending.storeRelease(1);
    m_reinitialise = false;
    log_printf("reinit encoder over");
    return true;
}

// The service's frame while it provides them, the grabber's otherwise; null when there is none.
unsigned char *desktop_namager::nextFrame(int width, int height, uint32_t frameStart, uint32_t *grabTime)
{
    bool fromService = false;
    unsigned char *frame = sharedFrame(width, height, &fromService);
    m_changedFirst = 0;
    m_changedRows = -1;
    m_changedRects.clear();
    if (!fromService) {
        frame = m_grabber->grab();
        *grabTime = now() - frameStart;
        int first = 0, rows = 0;
        if (frame && m_grabber->changedRows(&first, &rows)) {
            m_changedFirst = first;
            m_changedRows = rows;
            std::vector<platform::Rect> rects;
            if (rows > 0 && m_grabber->changedRects(&rects)) {
                for (const platform::Rect &r : rects)
                    m_changedRects.push_back({r.left, r.top, r.width(), r.height()});
            }
        }
    }
    return frame;
}

// Converts the frame into the encoder's next picture once the encode stage is free and
// hands it over; false once a send has failed (the loop then ends). A frame of the wrong
// size sends nothing. The conversion waits for the stage rather than running beside its
// encode: the encoder's slice threads take every core it may use, and one of them kept
// from its core holds up the whole frame, so an overlapped conversion made the encode
// itself slower by about as long as the conversion took. What a grab changed is noted
// at once, so that a picture grabbed again before it is converted loses nothing. A
// frame that would wait for the stage longer than a frame interval is given up while
// the stage still works, and the next one is grabbed once it is free; one that would
// wait longer than a grab takes is grabbed again at once, so that it shows the screen
// as it is when the stage is free (once per job; holdForTheStage).
bool desktop_namager::convertAndHandOver(unsigned char *frame, int width, int height, uint32_t frameStart,
                                         uint32_t grabTime, std::chrono::microseconds interval)
{
    const int expected = width * height * 4;
    if (m_grabber->bufferSize() != expected) {
        QLOG_DEBUG() << "Screen resolution changed";
        return !m_sendFailed.load();
    }
    if (m_changedRects.empty())
        video_encoder_mark_changed_rows(m_encoder, m_changedFirst, m_changedRows);
    else
        video_encoder_mark_changed(m_encoder, m_changedRects.data(), int(m_changedRects.size()));
    const EncodeStage::Clock::time_point grabbed = EncodeStage::Clock::now();
    const auto lead = std::chrono::duration_cast<std::chrono::microseconds>(grabbed - m_grabStarted);
    m_grabUs.add(lead.count());
    EncodeStage::Clock::time_point end;
    if (!m_renewedPicture && m_stage.expectedEnd(kEncodeQuantile, &end) && end - grabbed >= lead) {
        m_renewedPicture = true;
        return true;
    }
    if (!m_stage.waitIdleUntil(grabbed + interval)) {
        m_gaveUpPicture = true;
        return true;
    }
    if (m_sendFailed.load()) {
        log_printf("emit status ");
        m_status.storeRelease(StatusDisconnected);
        return false;
    }
    AVFrame *picture = video_encoder_convert_marked(m_encoder, frame);
    if (!picture)
        return true;
    m_renewedPicture = false;
    m_stage.submit([this, picture, frameStart, grabTime] {
        if (!encodeAndSend(picture, frameStart, grabTime))
            m_sendFailed.store(true);
    });
    return true;
}

// On the encode stage: false only when a send failed; a frame the encoder holds back sends nothing.
bool desktop_namager::encodeAndSend(AVFrame *picture, uint32_t frameStart, uint32_t grabTime)
{
    int size = VIDEO_OUTPUT_BUFFER_SIZE;
    video_encoder_encode_picture(m_encoder, picture, m_encoder->output_buffer, &size);
    const uint32_t processing = now() - frameStart - grabTime;
    if (size == 0) {
        log_printf("encoder frame output delayed...... ");
        return true;
    }
    int result = 0;
    if (m_configurationPending.loadAcquire()) {
        // The first packet after the configuration starts at the first start code.
        AVCodecContext *ctx = m_encoder->context;
        result = m_sink->push(ctx->extradata, ctx->extradata_size, CodecConfiguration);
        const int offset = video_find_start_code(m_encoder->output_buffer, size);
        if (offset >= 0)
            m_sink->push(m_encoder->output_buffer + offset, size - offset, EncodedFrame);
        m_configurationPending.storeRelease(0);
    } else {
        result = m_sink->push(m_encoder->output_buffer, size, EncodedFrame);
    }
    if (result != 0)
        return false;
    recordStatistics(size, grabTime, processing);
    return true;
}

// One "%1 FPS %2 KB/S %3/%4 ms" line per second of frames sent.
void desktop_namager::recordStatistics(int bytes, uint32_t grabTime, uint32_t processing)
{
    ++m_framesInWindow;
    m_bytesInWindow += bytes;
    if (now() - m_windowStart <= 1000)
        return;
    const QString line = QStringLiteral("%1 FPS %2 KB/S %3/%4 ms")
                             .arg(m_framesInWindow)
                             .arg(m_bytesInWindow / 1024)
                             .arg(grabTime)
                             .arg(processing);
    {
        QMutexLocker lock(&m_statisticsLock);
        m_statistics = line;
    }
    m_framesInWindow = 0;
    m_bytesInWindow = 0;
    m_windowStart = now();
}

// Whether the service provides the frames is looked at every kServiceCheckMs (at once on
// the first frame of a run), not every frame; its frame memory stays attached while it does.
bool desktop_namager::serviceProvidesFrames()
{
    const uint32_t t = now();
    if (m_serviceChecked && t - m_lastServiceCheck < kServiceCheckMs)
        return m_serviceVisible;
    m_serviceChecked = true;
    m_lastServiceCheck = t;
    int visible = 0;
    if (m_visibleMemory.attach(QSharedMemory::ReadWrite)) {
        m_visibleMemory.lock();
        if (m_visibleMemory.size() >= int(sizeof visible))
            std::memcpy(&visible, m_visibleMemory.constData(), sizeof visible);
        m_visibleMemory.unlock();
        m_visibleMemory.detach();
    }
    m_serviceVisible = visible == 1;
    // Attached afresh at each look, so that a segment the service made anew is the one read.
    if (m_frameMemory.isAttached())
        m_frameMemory.detach();
    return m_serviceVisible;
}

unsigned char *desktop_namager::sharedFrame(int width, int height, bool *fromService)
{
    *fromService = false;
    if (!serviceProvidesFrames())
        return nullptr;

    // The service provides the frames now: with nothing valid from it, this interval sends nothing.
    *fromService = true;
    if (!m_frameMemory.isAttached()) {
        log_printf("attach begin");
        if (!m_frameMemory.attach(QSharedMemory::ReadWrite))
            return nullptr;
        log_printf("attach over");
    }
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
            m_grabber->forgetContent();
            frame = m_grabber->buffer();
        }
    }
    m_frameMemory.unlock();
    return frame;
}
