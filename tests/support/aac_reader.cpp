/*
 * Turns AAC payloads into left and right float samples and measures level and pitch in them. The
 * configuration bytes are packed bit by bit and handed to the FFmpeg decoder before it is opened.
 * Each decode() call then sends one packet and drains the frames it yields. Samples and frame
 * sizes pile up over the life of a reader, so the measuring functions take a window of sample
 * positions counted from the first payload.
 */
#include "aac_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstring>

namespace {

// Writes fields most significant bit first, as an AudioSpecificConfig is laid out.
class BitWriter
{
public:
    // Takes the lowest bits of value, highest first, and adds a zero byte whenever the last one is
    // full, so unused bits at the end stay zero. Writing 2 in 5 bits and 4 in 4 bits gives 00010
    // 0100, which makes the first byte 0x12.
    void put(unsigned value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (mBits % 8 == 0)
                mBytes.append('\0');
            if ((value >> i) & 1u)
                mBytes[mBytes.size() - 1] = char(uint8_t(mBytes.back()) | (0x80u >> (mBits % 8)));
            ++mBits;
        }
    }
    QByteArray bytes() const { return mBytes; }

private:
    QByteArray mBytes;
    int mBits = 0;
};

} // namespace

QByteArray AacReader::lcConfig()
{
    // The fields add up to 16 bits and give the bytes 12 10 in hex.
    BitWriter w;
    w.put(2, 5); // object type AAC-LC
    w.put(4, 4); // 44100 Hz
    w.put(2, 4); // two channels
    w.put(0, 3); // 1024-sample frames, no core coder, no extension
    return w.bytes();
}

QByteArray AacReader::eldConfig()
{
    // Object types above 31 do not fit in five bits, so 31 is written first and the rest, 39 - 32
    // = 7, follows in six. The 30 bits are padded to four bytes, F8 E8 50 00 in hex.
    BitWriter w;
    w.put(31, 5); // object type escape ...
    w.put(39 - 32, 6); // ... 39, AAC-ELD
    w.put(4, 4); // 44100 Hz
    w.put(2, 4); // two channels
    w.put(1, 1); // 480-sample frames
    w.put(0, 3); // no section, scale factor or spectral data resilience
    w.put(0, 1); // no SBR
    w.put(0, 4); // end of the extension list
    w.put(0, 2); // no error protection
    return w.bytes();
}

QByteArray AacReader::configFor(const QByteArray &encoderName)
{
    return encoderName == "libfdk_aac" ? eldConfig() : lcConfig();
}

AacReader::AacReader(const QByteArray &config)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    // Leaves mContext null, so isOpen() is false and decode() returns -1.
    if (!codec || config.isEmpty())
        return;
    mContext = avcodec_alloc_context3(codec);
    // The context frees this buffer itself, so it must come from FFmpeg's allocator. The zeroed
    // padding is required because the bit reader may read past the end.
    mContext->extradata = static_cast<uint8_t *>(av_mallocz(size_t(config.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(mContext->extradata, config.constData(), size_t(config.size()));
    mContext->extradata_size = config.size();
    mContext->sample_rate = 44100;
    av_channel_layout_default(&mContext->ch_layout, 2);
    if (avcodec_open2(mContext, codec, nullptr) < 0) {
        // Also sets mContext to null, which is what isOpen() tests.
        avcodec_free_context(&mContext);
        return;
    }
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
}

AacReader::~AacReader()
{
    // These calls accept null, so a reader that failed to open is destroyed the same way.
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mContext);
}

int AacReader::decode(const QByteArray &payload)
{
    if (!mContext || payload.isEmpty())
        return -1;
    if (av_new_packet(mPacket, payload.size()) < 0)
        return -1;
    memcpy(mPacket->data, payload.constData(), size_t(payload.size()));
    const int sent = avcodec_send_packet(mContext, mPacket);
    // Releases the payload on success and failure alike, leaving the packet ready for the next
    // call; the decoder holds its own reference if it needs the data.
    av_packet_unref(mPacket);
    if (sent < 0)
        return -1;
    int frames = 0;
    while (avcodec_receive_frame(mContext, mFrame) == 0) {
        const int n = mFrame->nb_samples;
        const int channels = mFrame->ch_layout.nb_channels;
        // Planar float keeps each channel in its own plane: 0 is left, 1 is right.
        if (mFrame->format == AV_SAMPLE_FMT_FLTP && channels >= 2) {
            const float *l = reinterpret_cast<const float *>(mFrame->extended_data[0]);
            const float *r = reinterpret_cast<const float *>(mFrame->extended_data[1]);
            for (int i = 0; i < n; ++i) {
                mLeft.append(l[i]);
                mRight.append(r[i]);
            }
        }
        frames += n;
        mFrameSizes.append(n);
        av_frame_unref(mFrame);
    }
    return frames;
}

double rms(const QVector<float> &samples, int from, int to)
{
    // The window is clipped to the samples present, and an empty one gives 0 instead of a division
    // by zero.
    from = qMax(0, from);
    to = qMin(samples.size(), to);
    if (to <= from)
        return 0.0;
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / (to - from));
}

double toneLevel(const QVector<float> &samples, int from, int to, double frequency)
{
    from = qMax(0, from);
    to = qMin(samples.size(), to);
    if (to <= from)
        return 0.0;
    const double w = 2.0 * M_PI * frequency / 44100.0;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (int i = from; i < to; ++i) {
        const double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A over n samples gives a magnitude near A * n / 2, so the factor 2 / n
    // returns A. Rounding can push the power slightly below zero, hence the clamp before the root.
    return 2.0 * std::sqrt(std::max(power, 0.0)) / (to - from);
}

double dominantFrequency(const QVector<float> &samples, int from, int to)
{
    // A coarse sweep, then finer steps around the best; the tone level function
    // is a single-bin transform, so the peak is where the window fits the tone.
    double best = 0.0, bestLevel = -1.0;
    for (double f = 20.0; f <= 20000.0; f += 5.0) {
        const double level = toneLevel(samples, from, to, f);
        if (level > bestLevel) {
            bestLevel = level;
            best = f;
        }
    }
    // Kept apart because best changes inside the loop and would shift its upper bound.
    const double centre = best;
    for (double f = centre - 5.0; f <= centre + 5.0; f += 0.1) {
        const double level = toneLevel(samples, from, to, f);
        if (level > bestLevel) {
            bestLevel = level;
            best = f;
        }
    }
    return best;
}
