#include "core/audio/desktop_audio_encoder.h"

#include "core/audio/audio_datagram.h"
#include "core/audio/audiorecorder.h"
#include "core/audio/desktop_audio.h"
#include "core/codec/audio_codec.h"
#include "platform/clock.h"

#include <cstring>

desktop_audio_encoder::desktop_audio_encoder(desktop_audio *owner, const QByteArray &encoderName)
    : mOwner(owner), mEncoderName(encoderName)
{
}

desktop_audio_encoder::~desktop_audio_encoder()
{
    audio_encoder_close(mEncoder);
}

bool desktop_audio_encoder::open()
{
    if (!mEncoder)
        mEncoder = audio_encoder_open(mEncoderName.constData());
    return mEncoder != nullptr;
}

void desktop_audio_encoder::appendSamples(const uint8_t *data, int bytes)
{
    QMutexLocker lock(&mBufferLock);
    mBuffer.append(reinterpret_cast<const char *>(data), bytes);
}

void desktop_audio_encoder::runnable()
{
    if (!mEncoder)
        return;
    mOwner->openSocket();
    uint8_t work[kWorkAreaBytes];
    while (isRunning()) {
        const AudioRecorder *recorder = mOwner->recorder();
        const int packet = recorder ? recorder->lastBytes() : 0;
        const int rate = recorder ? recorder->lastSampleRate() : 0;
        const int channels = recorder ? recorder->lastChannels() : 0;
        int buffered;
        {
            QMutexLocker lock(&mBufferLock);
            buffered = mBuffer.size();
        }
        if (packet <= 0 || channels <= 0 || buffered == 0 || buffered < packet) {
            platform::sleepMs(20);
            continue;
        }
        // Whole sample frames per piece, so that a split packet stays aligned.
        const int frameBytes = channels * int(sizeof(float));
        const int piece = (kWorkAreaBytes / frameBytes) * frameBytes;
        while (isRunning()) {
            {
                QMutexLocker lock(&mBufferLock);
                if (mBuffer.size() < packet)
                    break;
            }
            for (int left = packet; left > 0;) {
                const int n = qMin(left, piece);
                {
                    QMutexLocker lock(&mBufferLock);
                    memcpy(work, mBuffer.constData(), size_t(n));
                    mBuffer.remove(0, n);
                }
                encodePiece(work, n, rate, channels);
                left -= n;
            }
        }
    }
    audio_encoder_close(mEncoder);
    mEncoder = nullptr;
    mOwner->closeSocket();
}

void desktop_audio_encoder::encodePiece(const uint8_t *samples, int bytes, int rate, int channels)
{
    uint8_t out[kWorkAreaBytes];
    // A call's output must fit one datagram; what does not waits for the next call.
    int length = 0;
    int result = audio_encoder_encode(mEncoder, samples, bytes, out, &length, AudioDatagram::kMaxPayload, rate,
                                      channels);
    if (length > 0)
        mOwner->sendPacket(out, length);
    while (result == AUDIO_ENCODE_MORE) {
        length = 0;
        result = audio_encoder_encode(mEncoder, nullptr, 0, out, &length, AudioDatagram::kMaxPayload, rate, channels);
        if (length > 0)
            mOwner->sendPacket(out, length);
    }
}
