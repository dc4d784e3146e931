// Decodes what the sound pipeline produced (AAC-ELD from "libfdk_aac", or AAC-LC
// from FFmpeg's own encoder; 44100 Hz stereo) with FFmpeg's own decoder, so that a
// test can look at the sound itself.
#pragma once

#include <QByteArray>
#include <QVector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class AacReader
{
public:
    // config: the AudioSpecificConfig the payloads were made with.
    explicit AacReader(const QByteArray &config = lcConfig());
    // The configurations a receiver assumes, written out bit by bit: AAC-LC, and
    // AAC-ELD with 480-sample frames; both 44100 Hz stereo.
    static QByteArray lcConfig();
    static QByteArray eldConfig();
    // The one that goes with what an encoder of that name sends.
    static QByteArray configFor(const QByteArray &encoderName);
    ~AacReader();
    AacReader(const AacReader &) = delete;
    AacReader &operator=(const AacReader &) = delete;

    bool isOpen() const { return mContext != nullptr; }
    // Decodes one payload (one or more packets back to back) and appends its
    // samples; the number of stereo frames it gave, -1 on a decoding error.
    int decode(const QByteArray &payload);

    const QVector<float> &left() const { return mLeft; }
    const QVector<float> &right() const { return mRight; }
    // Samples of every decoded frame, in order.
    const QVector<int> &frameSizes() const { return mFrameSizes; }

private:
    AVCodecContext *mContext = nullptr;
    AVFrame *mFrame = nullptr;
    AVPacket *mPacket = nullptr;
    QVector<float> mLeft;
    QVector<float> mRight;
    QVector<int> mFrameSizes;
};

// Root mean square of samples [from, to).
double rms(const QVector<float> &samples, int from, int to);
// Amplitude of one frequency in samples [from, to) at 44100 Hz (Goertzel).
double toneLevel(const QVector<float> &samples, int from, int to, double frequency);
// The frequency with the highest level in samples [from, to) at 44100 Hz, between
// 20 Hz and 20 kHz, to a tenth of a hertz.
double dominantFrequency(const QVector<float> &samples, int from, int to);
