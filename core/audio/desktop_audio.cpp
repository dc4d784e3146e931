#include "core/audio/desktop_audio.h"

#include "core/audio/audiorecorder.h"
#include "core/audio/desktop_audio_encoder.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <QUdpSocket>

desktop_audio::desktop_audio(const QString &address, int port, const QByteArray &encoderName)
    : m_address(address), m_port(port), m_encoderName(encoderName)
{
}

desktop_audio::~desktop_audio()
{
    // Deleting a running pipeline is its owner's mistake; end it rather than crash.
    if (isRunning())
        stopRecorder();
}

void desktop_audio::startRecorder()
{
    log_printf("desktop_audio startRecorder begin");
    PrivateThread::Options options;
    options.priority = QThread::HighestPriority;
    options.name = QStringLiteral("desktop_audio");
    // Begun once the encoder runs and the capture is about to (or the encoder was missing).
    options.startedOnEntry = false;
    options.startTimeoutMs = 1000;
    if (!m_thread.start([this] { doWork(); }, options)) {
        log_printf("desktop_audio already running");
        return;
    }
    log_printf("desktop_audio startRecorder over");
}

void desktop_audio::stopRecorder()
{
    log_printf("stopRecorder begin");
    // The stop flag comes first: a recorder made after this load sees it in doWork.
    m_thread.stop([this] {
        if (AudioRecorder *recorder = m_recorder.load())
            recorder->stop();
    });
    log_printf("stopRecorder over\n");
}

void desktop_audio::doWork()
{
    log_printf("desktop_audio dowork start\n");
    platform::process().setCurrentThreadPriority(platform::Process::Priority::High);

    m_encoder.reset(new desktop_audio_encoder(this, m_encoderName));
    if (!m_encoder->open()) {
        QLOG_ERROR() << "desktop_audio: audio encoder" << m_encoderName.constData()
                     << "unavailable, the stream goes on without sound";
        m_encoder.reset();
        m_thread.markStarted();
    } else {
        std::unique_ptr<AudioRecorder> recorder(new AudioRecorder());
        m_recorder.store(recorder.get());
        m_encoder->start();
        platform::sleepMs(50);
        m_thread.markStarted();

        recorder->setCallback(&desktop_audio::onPacket, this);
        if (m_thread.stopRequested())
            recorder->stop();
        recorder->record();

        m_encoder->stop();
        m_encoder.reset();
        m_recorder.store(nullptr);
        recorder.reset(); // gives the speakers back their mute state
    }
    log_printf("desktop_audio doWork over\n");
}

int desktop_audio::onPacket(void *userData, const uint8_t *data, int bytes, int sampleRate, int channels)
{
    auto *self = static_cast<desktop_audio *>(userData);
    if (self->m_encoder)
        self->m_encoder->appendSamples(data, bytes, sampleRate, channels);
    return 0;
}

void desktop_audio::open()
{
    if (m_socket)
        return;
    m_socket.reset(new QUdpSocket());
    // Options need the socket to exist; an unbound QUdpSocket would drop them.
    m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 1024);
}

void desktop_audio::close()
{
    m_socket.reset();
}

void desktop_audio::push(const uint8_t *payload, int length)
{
    if (!m_socket)
        return;
    uint8_t datagram[AudioDatagram::kMaxBytes];
    const int size = m_datagram.build(payload, length, platform::tickCount(), datagram);
    if (size <= 0)
        return;
    // Send errors are ignored: a lost datagram is a short gap in the sound.
    m_socket->writeDatagram(reinterpret_cast<const char *>(datagram), size, m_address, quint16(m_port));
    m_socket->waitForBytesWritten(3000);
}
