// The encoding half of the sound pipeline: an EThread that takes the captured
// samples out of its buffer, encodes them and pushes every encoder call's output
// to its sink as one packet.
#pragma once

#include "core/workers/ethread.h"

#include <QByteArray>
#include <QMutex>
#include <QWaitCondition>

struct AudioEncoder;
class AudioPacketSink;

class desktop_audio_encoder : public EThread
{
    Q_OBJECT
public:
    // One captured packet is encoded through a work area of this size (larger
    // ones in pieces), and one call's output through an output area of this size.
    static const int kWorkAreaBytes = 4096;

    desktop_audio_encoder(AudioPacketSink *sink, const QByteArray &encoderName);
    ~desktop_audio_encoder() override;

    // Looks up and opens the encoder; false (and nothing to run) when it is missing.
    bool open();
    // Capture thread: appends one captured packet to the sample buffer; its size and
    // format are what the encoder takes at a time.
    void appendSamples(const uint8_t *data, int bytes, int sampleRate, int channels);

protected:
    void runnable() override;

private:
    bool hasPacket() const;
    void encodePiece(const uint8_t *samples, int bytes, int rate, int channels);

    QMutex m_bufferLock;
    QWaitCondition m_samplesArrived; // signalled by every append
    QByteArray m_buffer; // captured, not yet encoded; bounded only by the capture's pace
    int m_packetBytes = 0; // the last captured packet, guarded by m_bufferLock
    int m_sampleRate = 0;
    int m_channels = 0;
    AudioPacketSink *m_sink;
    QByteArray m_encoderName;
    AudioEncoder *m_encoder = nullptr;
};
