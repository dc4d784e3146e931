#include "core/audio/desktop_audio_encoder.h"

#include "core/audio/audio_datagram.h"
#include "core/audio/audio_packet_sink.h"
#include "core/codec/audio_codec.h"

#include <cstring>

desktop_audio_encoder::desktop_audio_encoder(AudioPacketSink *sink, const QByteArray &encoderName)
    : m_sink(sink), m_encoderName(encoderName)
{
}

desktop_audio_encoder::~desktop_audio_encoder()
{
    // The thread sleeps until a stop wakes it; the base's own stop would not.
    stop();
    audio_encoder_close(m_encoder);
}

bool desktop_audio_encoder::open()
{
    if (!m_encoder)
        m_encoder = audio_encoder_open(m_encoderName.constData());
    return m_encoder != nullptr;
}

void desktop_audio_encoder::appendSamples(const uint8_t *data, int bytes, int sampleRate, int channels)
{
    QMutexLocker lock(&m_bufferLock);
    m_buffer.append(reinterpret_cast<const char *>(data), bytes);
    m_sampleRate = sampleRate;
    m_channels = channels;
    // Only the append that completes a frame wakes the encoder: the capture hands on
    // pieces much finer than a frame, and a wake for each cost more than the encoding.
    if (frameReady())
        m_samplesArrived.wakeOne();
}

void desktop_audio_encoder::stopStarting()
{
    EThread::stopStarting();
    QMutexLocker lock(&m_bufferLock);
    m_stopAsked = true;
    m_samplesArrived.wakeOne();
}

void desktop_audio_encoder::stopFinished()
{
    {
        QMutexLocker lock(&m_bufferLock);
        // A later start runs again, with an encoder that holds nothing yet.
        m_stopAsked = false;
        m_wantedRate = m_wantedChannels = m_wantedBytes = 0;
    }
    EThread::stopFinished();
}

// Under the buffer lock.
bool desktop_audio_encoder::frameReady() const
{
    if (m_buffer.isEmpty() || m_channels <= 0)
        return false;
    // A format the encoder has not told its need for is looked at at once.
    return m_sampleRate != m_wantedRate || m_channels != m_wantedChannels || m_buffer.size() >= m_wantedBytes;
}

void desktop_audio_encoder::runnable()
{
    if (!m_encoder)
        return;
    m_sink->open();
    uint8_t work[kWorkAreaBytes];
    while (isRunning()) {
        int rate, channels;
        {
            QMutexLocker lock(&m_bufferLock);
            while (!m_stopAsked && !frameReady()) {
                m_samplesArrived.wait(&m_bufferLock);
                m_wakeUps.fetch_add(1);
            }
            if (m_stopAsked)
                break;
            rate = m_sampleRate;
            channels = m_channels;
        }
        // Everything buffered goes in, in whole sample frames, so that the frame just
        // completed leaves now.
        const int frameBytes = channels * int(sizeof(float));
        const int piece = (kWorkAreaBytes / frameBytes) * frameBytes;
        for (;;) {
            int n;
            {
                QMutexLocker lock(&m_bufferLock);
                n = qMin(piece, (m_buffer.size() / frameBytes) * frameBytes);
                if (n == 0 || m_stopAsked)
                    break;
                memcpy(work, m_buffer.constData(), size_t(n));
                m_buffer.remove(0, n);
            }
            encodePiece(work, n, rate, channels);
        }
        const int wanted = audio_encoder_input_for_frame(m_encoder, rate, channels);
        QMutexLocker lock(&m_bufferLock);
        m_wantedBytes = wanted * frameBytes;
        m_wantedRate = rate;
        m_wantedChannels = channels;
    }
    audio_encoder_close(m_encoder);
    m_encoder = nullptr;
    m_sink->close();
}

void desktop_audio_encoder::encodePiece(const uint8_t *samples, int bytes, int rate, int channels)
{
    uint8_t out[kWorkAreaBytes];
    // A call's output must fit one datagram; what does not waits for the next call.
    int length = 0;
    int result = audio_encoder_encode(m_encoder, samples, bytes, out, &length, AudioDatagram::kMaxPayload, rate,
                                      channels);
    if (length > 0)
        m_sink->push(out, length);
    while (result == AUDIO_ENCODE_MORE) {
        length = 0;
        result = audio_encoder_encode(m_encoder, nullptr, 0, out, &length, AudioDatagram::kMaxPayload, rate, channels);
        if (length > 0)
            m_sink->push(out, length);
    }
}
