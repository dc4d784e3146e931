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
    m_packetBytes = bytes;
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_samplesArrived.wakeOne();
}

void desktop_audio_encoder::runnable()
{
    if (!m_encoder)
        return;
    m_sink->open();
    uint8_t work[kWorkAreaBytes];
    while (isRunning()) {
        int packet, rate, channels;
        {
            // Woken by the capture's append, so that a frame leaves as soon as its samples
            // are in: a fixed rest would hold each one back by up to the rest's length and
            // send two at a time. The time-out only lets a stop be seen.
            QMutexLocker lock(&m_bufferLock);
            if (!hasPacket())
                m_samplesArrived.wait(&m_bufferLock, 20);
            if (!hasPacket())
                continue;
            packet = m_packetBytes;
            rate = m_sampleRate;
            channels = m_channels;
        }
        // Whole sample frames per piece, so that a split packet stays aligned.
        const int frameBytes = channels * int(sizeof(float));
        const int piece = (kWorkAreaBytes / frameBytes) * frameBytes;
        while (isRunning()) {
            {
                QMutexLocker lock(&m_bufferLock);
                if (m_buffer.size() < packet)
                    break;
            }
            for (int left = packet; left > 0;) {
                const int n = qMin(left, piece);
                {
                    QMutexLocker lock(&m_bufferLock);
                    memcpy(work, m_buffer.constData(), size_t(n));
                    m_buffer.remove(0, n);
                }
                encodePiece(work, n, rate, channels);
                left -= n;
            }
        }
    }
    audio_encoder_close(m_encoder);
    m_encoder = nullptr;
    m_sink->close();
}

// Under the buffer lock.
bool desktop_audio_encoder::hasPacket() const
{
    return m_packetBytes > 0 && m_channels > 0 && m_buffer.size() >= m_packetBytes;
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
