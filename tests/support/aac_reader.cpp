#include "aac_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstring>

AacReader::AacReader()
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec)
        return;
    mContext = avcodec_alloc_context3(codec);
    // AudioSpecificConfig: AAC-LC, 44100 Hz, two channels.
    static const uint8_t config[2] = {0x12, 0x10};
    mContext->extradata = static_cast<uint8_t *>(av_mallocz(sizeof(config) + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(mContext->extradata, config, sizeof(config));
    mContext->extradata_size = sizeof(config);
    mContext->sample_rate = 44100;
    av_channel_layout_default(&mContext->ch_layout, 2);
    if (avcodec_open2(mContext, codec, nullptr) < 0) {
        avcodec_free_context(&mContext);
        return;
    }
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
}

AacReader::~AacReader()
{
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
    av_packet_unref(mPacket);
    if (sent < 0)
        return -1;
    int frames = 0;
    while (avcodec_receive_frame(mContext, mFrame) == 0) {
        const int n = mFrame->nb_samples;
        const int channels = mFrame->ch_layout.nb_channels;
        if (mFrame->format == AV_SAMPLE_FMT_FLTP && channels >= 2) {
            const float *l = reinterpret_cast<const float *>(mFrame->extended_data[0]);
            const float *r = reinterpret_cast<const float *>(mFrame->extended_data[1]);
            for (int i = 0; i < n; ++i) {
                mLeft.append(l[i]);
                mRight.append(r[i]);
            }
        }
        frames += n;
        av_frame_unref(mFrame);
    }
    return frames;
}

double rms(const QVector<float> &samples, int from, int to)
{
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
    return 2.0 * std::sqrt(std::max(power, 0.0)) / (to - from);
}
