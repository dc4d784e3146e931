// The encoding half of the sound pipeline: an EThread that takes the captured
// samples out of its buffer, encodes them and has its owner send every encoder
// call's output as one datagram.
#pragma once

#include "core/workers/ethread.h"

#include <QByteArray>
#include <QMutex>

struct AudioEncoder;
class desktop_audio;

class desktop_audio_encoder : public EThread
{
    Q_OBJECT
public:
    // One captured packet is encoded through a work area of this size (larger
    // ones in pieces), and one call's output through an output area of this size.
    static const int kWorkAreaBytes = 4096;

    desktop_audio_encoder(desktop_audio *owner, const QByteArray &encoderName);
    ~desktop_audio_encoder() override;

    // Looks up and opens the encoder; false (and nothing to run) when it is missing.
    bool open();
    // Capture thread: appends captured bytes to the sample buffer.
    void appendSamples(const uint8_t *data, int bytes);

protected:
    void runnable() override;

private:
    void encodePiece(const uint8_t *samples, int bytes, int rate, int channels);

    QMutex mBufferLock;
    QByteArray mBuffer; // captured, not yet encoded; bounded only by the capture's pace
    desktop_audio *mOwner;
    QByteArray mEncoderName;
    AudioEncoder *mEncoder = nullptr;
};
