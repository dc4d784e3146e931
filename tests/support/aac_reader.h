// Decodes what the sound pipeline produced (AAC-LC, 44100 Hz, stereo, from
// FFmpeg's own encoder) so that a test can look at the sound itself.
#pragma once

#include <QByteArray>
#include <QVector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class AacReader
{
public:
    AacReader();
    ~AacReader();
    AacReader(const AacReader &) = delete;
    AacReader &operator=(const AacReader &) = delete;

    bool isOpen() const { return mContext != nullptr; }
    // Decodes one payload (one or more packets back to back) and appends its
    // samples; the number of stereo frames it gave, -1 on a decoding error.
    int decode(const QByteArray &payload);

    const QVector<float> &left() const { return mLeft; }
    const QVector<float> &right() const { return mRight; }

private:
    AVCodecContext *mContext = nullptr;
    AVFrame *mFrame = nullptr;
    AVPacket *mPacket = nullptr;
    QVector<float> mLeft;
    QVector<float> mRight;
};

// Root mean square of samples [from, to).
double rms(const QVector<float> &samples, int from, int to);
// Amplitude of one frequency in samples [from, to) at 44100 Hz (Goertzel).
double toneLevel(const QVector<float> &samples, int from, int to, double frequency);
