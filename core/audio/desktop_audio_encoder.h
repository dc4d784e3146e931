// The encoding half of the sound pipeline: an EThread that takes the captured
// samples out of its buffer, encodes them and pushes every encoder call's output
// to its sink as one packet. It sleeps until the buffer completes the encoder's
// next frame, or until stop() (not requestStop) asks it to end.
#pragma once

#include "core/workers/ethread.h"

#include <QByteArray>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>

struct AudioEncoder;
class AudioPacketSink;

class desktop_audio_encoder : public EThread
{
    Q_OBJECT
public:
    // Captured samples are encoded through a work area of this size (more in
    // pieces), and one call's output through an output area of this size.
    static const int kWorkAreaBytes = 4096;

    desktop_audio_encoder(AudioPacketSink *sink, const QByteArray &encoderName);
    ~desktop_audio_encoder() override;

    // Looks up and opens the encoder; false (and nothing to run) when it is missing.
    bool open();
    // Capture thread: appends one captured packet to the sample buffer, in the format
    // the encoder takes it.
    void appendSamples(const uint8_t *data, int bytes, int sampleRate, int channels);

    // How often the encoder thread has woken from waiting for samples.
    int wakeUps() const { return m_wakeUps.load(); }

protected:
    void runnable() override;
    void stopStarting() override;
    void stopFinished() override;

private:
    bool frameReady() const;
    void encodePiece(const uint8_t *samples, int bytes, int rate, int channels);

    QMutex m_bufferLock;
    // Signalled by the append that completes the next frame (or brings a new format),
    // and by a stop.
    QWaitCondition m_samplesArrived;
    QByteArray m_buffer; // captured, not yet encoded; bounded only by the capture's pace
    int m_sampleRate = 0; // of the last captured packet, guarded by m_bufferLock
    int m_channels = 0;
    // Buffered bytes that complete the encoder's next frame, told for this format.
    int m_wantedBytes = 0;
    int m_wantedRate = 0;
    int m_wantedChannels = 0;
    bool m_stopAsked = false;
    std::atomic<int> m_wakeUps{0};
    AudioPacketSink *m_sink;
    QByteArray m_encoderName;
    AudioEncoder *m_encoder = nullptr;
};
