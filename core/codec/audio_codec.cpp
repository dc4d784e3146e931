#include "core/codec/audio_codec.h"
#include "logging/log_printf.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

const char kAacEldEncoderName[] = "libfdk_aac";

namespace {

const int kOutRate = 44100;
const int kOutChannels = 2;
const int kBitRate = 192000;
const int kEldFrameSize = 480;
// The resampler writes one call's output here; larger input is fed in pieces.
const int kResampleBufferBytes = 8192;

} // namespace

struct AudioEncoder
{
    AVFifo *fifo = nullptr; // packed samples at 44100 Hz, one element per sample frame
    const AVCodec *codec = nullptr;
    AVCodecContext *context = nullptr;
    AVFrame *frame = nullptr;
    SwrContext *resampler = nullptr;
    int resamplerRate = 0;
    int resamplerChannels = 0;
    AVPacket *packet = nullptr;
    AVPacket *pending = nullptr; // a packet that did not fit the caller's area last time
    uint8_t *sampleBuffer = nullptr; // the frame's storage, in the encoder's own format
    int sampleBufferBytes = 0;
    uint8_t *packedFrame = nullptr; // one frame of packed samples, for planar encoders
    AVSampleFormat packedFormat = AV_SAMPLE_FMT_NONE;
    int packedFrameBytes = 0; // bytes of one sample frame (all channels), packed
    int64_t nextPts = 0;
    uint8_t resampled[kResampleBufferBytes];
};

namespace {

// Signed 16-bit when the encoder takes it (as fdk-aac does), else its first format.
AVSampleFormat chooseSampleFormat(const AVCodec *codec)
{
    if (!codec->sample_fmts)
        return AV_SAMPLE_FMT_S16;
    for (const AVSampleFormat *f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == AV_SAMPLE_FMT_S16)
            return *f;
    }
    return codec->sample_fmts[0];
}

// Copies one packet behind what is already in the output; false when it does not fit.
bool appendPacket(const AVPacket *packet, uint8_t *out, int *outLength, int capacity)
{
    if (packet->size > capacity) {
        // Could never fit any call's area; dropping it keeps the stream moving.
        log_printf("audio packet of %d bytes dropped (area %d)\n", packet->size, capacity);
        return true;
    }
    if (*outLength + packet->size > capacity)
        return false;
    memcpy(out + *outLength, packet->data, size_t(packet->size));
    *outLength += packet->size;
    return true;
}

// Moves the packets the encoder has ready into the output, the held-back one first.
int collectPackets(AudioEncoder *h, uint8_t *out, int *outLength, int capacity)
{
    if (h->pending->size > 0) {
        if (!appendPacket(h->pending, out, outLength, capacity))
            return AUDIO_ENCODE_MORE;
        av_packet_unref(h->pending);
    }
    for (;;) {
        const int ret = avcodec_receive_packet(h->context, h->packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return AUDIO_ENCODE_DONE;
        if (ret < 0) {
            log_printf("audio encoder gave no packet (%d)\n", ret);
            return AUDIO_ENCODE_ERROR;
        }
        if (!appendPacket(h->packet, out, outLength, capacity)) {
            av_packet_move_ref(h->pending, h->packet);
            return AUDIO_ENCODE_MORE;
        }
        av_packet_unref(h->packet);
    }
}

bool makeResampler(AudioEncoder *h, int inRate, int inChannels)
{
    swr_free(&h->resampler);
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, kOutChannels);
    int ret = swr_alloc_set_opts2(&h->resampler, &outLayout, h->packedFormat, kOutRate, &inLayout,
                                  AV_SAMPLE_FMT_FLT, inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (ret >= 0) {
        av_opt_set_int(h->resampler, "filter_size", 16, 0);
        av_opt_set_int(h->resampler, "phase_shift", 10, 0);
        av_opt_set_int(h->resampler, "linear_interp", 0, 0);
        av_opt_set_double(h->resampler, "cutoff", 0.8, 0);
        ret = swr_init(h->resampler);
    }
    if (ret < 0) {
        log_printf("audio resampler %d Hz x %d failed (%d)\n", inRate, inChannels, ret);
        swr_free(&h->resampler);
        return false;
    }
    h->resamplerRate = inRate;
    h->resamplerChannels = inChannels;
    return true;
}

// Resamples the input into the FIFO, in pieces whose output fits the resampler buffer.
bool resampleIntoFifo(AudioEncoder *h, const uint8_t *samples, int frames, int inChannels)
{
    const int maxOut = kResampleBufferBytes / h->packedFrameBytes;
    const int inFrameBytes = inChannels * int(sizeof(float));
    uint8_t *outPlanes[1] = {h->resampled};
    while (frames > 0) {
        int piece = frames;
        while (piece > 1 && swr_get_out_samples(h->resampler, piece) > maxOut)
            piece /= 2;
        const uint8_t *inPlanes[1] = {samples};
        const int got = swr_convert(h->resampler, outPlanes, maxOut, inPlanes, piece);
        if (got < 0) {
            log_printf("audio resampling failed (%d)\n", got);
            return false;
        }
        if (got > 0 && av_fifo_write(h->fifo, h->resampled, size_t(got)) < 0)
            log_printf("audio fifo full, %d samples dropped\n", got);
        samples += size_t(piece) * size_t(inFrameBytes);
        frames -= piece;
    }
    return true;
}

// Takes one frame out of the FIFO into the encoder's frame (planar formats are
// split from the packed samples the resampler made).
void fillFrame(AudioEncoder *h)
{
    const int frameSize = h->context->frame_size;
    if (!av_sample_fmt_is_planar(h->context->sample_fmt)) {
        av_fifo_read(h->fifo, h->frame->data[0], size_t(frameSize));
    } else {
        av_fifo_read(h->fifo, h->packedFrame, size_t(frameSize));
        const int bytes = av_get_bytes_per_sample(h->context->sample_fmt);
        const int channels = h->context->ch_layout.nb_channels;
        for (int c = 0; c < channels; ++c) {
            uint8_t *plane = h->frame->extended_data[c];
            const uint8_t *src = h->packedFrame + c * bytes;
            for (int i = 0; i < frameSize; ++i)
                memcpy(plane + i * bytes, src + i * channels * bytes, size_t(bytes));
        }
    }
    h->frame->pts = h->nextPts;
    h->nextPts += frameSize;
}

} // namespace

AudioEncoder *audio_encoder_open(const char *encoder_name)
{
    if (!encoder_name)
        return nullptr;
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder_name);
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) {
        log_printf("audio encoder %s not found\n", encoder_name);
        return nullptr;
    }

    AudioEncoder *h = new AudioEncoder;
    h->codec = codec;
    h->context = avcodec_alloc_context3(codec);
    h->frame = av_frame_alloc();
    h->packet = av_packet_alloc();
    h->pending = av_packet_alloc();
    if (!h->context || !h->frame || !h->packet || !h->pending) {
        audio_encoder_close(h);
        return nullptr;
    }

    AVCodecContext *c = h->context;
    c->bit_rate = kBitRate;
    c->sample_rate = kOutRate;
    av_channel_layout_default(&c->ch_layout, kOutChannels);
    c->sample_fmt = chooseSampleFormat(codec);
    c->time_base = AVRational{1, kOutRate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (strcmp(codec->name, kAacEldEncoderName) == 0) {
        // FFmpeg's own encoder knows only the AAC-LC family and refuses the ELD profile.
        c->frame_size = kEldFrameSize;
        c->profile = FF_PROFILE_AAC_ELD;
    }
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0 || c->frame_size <= 0) {
        log_printf("audio encoder %s did not open (%d)\n", encoder_name, ret);
        audio_encoder_close(h);
        return nullptr;
    }

    h->frame->nb_samples = c->frame_size;
    h->frame->format = c->sample_fmt;
    av_channel_layout_copy(&h->frame->ch_layout, &c->ch_layout);
    h->sampleBufferBytes = av_samples_get_buffer_size(nullptr, kOutChannels, c->frame_size, c->sample_fmt, 0);
    h->sampleBuffer = h->sampleBufferBytes > 0 ? static_cast<uint8_t *>(av_malloc(size_t(h->sampleBufferBytes)))
                                               : nullptr;
    if (!h->sampleBuffer ||
        avcodec_fill_audio_frame(h->frame, kOutChannels, c->sample_fmt, h->sampleBuffer, h->sampleBufferBytes, 0) <
            0) {
        printf("failed fill audio frame\n");
        fflush(stdout);
        audio_encoder_close(h);
        return nullptr;
    }

    h->packedFormat = av_get_packed_sample_fmt(c->sample_fmt);
    h->packedFrameBytes = av_get_bytes_per_sample(h->packedFormat) * kOutChannels;
    h->packedFrame = static_cast<uint8_t *>(av_malloc(size_t(h->packedFrameBytes) * size_t(c->frame_size)));
    h->fifo = av_fifo_alloc2(size_t(c->frame_size) * 2, size_t(h->packedFrameBytes), AV_FIFO_FLAG_AUTO_GROW);
    if (!h->packedFrame || !h->fifo) {
        audio_encoder_close(h);
        return nullptr;
    }
    log_printf("audio encoder %s: %d Hz, %d samples per frame, %s\n", codec->name, c->sample_rate, c->frame_size,
               av_get_sample_fmt_name(c->sample_fmt));
    return h;
}

int audio_encoder_encode(AudioEncoder *h, const uint8_t *samples, int length, uint8_t *out, int *out_length,
                         int out_capacity, int in_rate, int in_channels)
{
    if (!h || !out || !out_length || *out_length < 0 || length < 0 || (length > 0 && !samples))
        return AUDIO_ENCODE_ERROR;

    int result = collectPackets(h, out, out_length, out_capacity);
    if (result != AUDIO_ENCODE_DONE)
        return result;

    if (length > 0) {
        if (in_rate <= 0 || in_channels <= 0)
            return AUDIO_ENCODE_ERROR;
        if ((!h->resampler || in_rate != h->resamplerRate || in_channels != h->resamplerChannels) &&
            !makeResampler(h, in_rate, in_channels))
            return AUDIO_ENCODE_ERROR;
        const int frames = length / (in_channels * int(sizeof(float)));
        if (!resampleIntoFifo(h, samples, frames, in_channels))
            return AUDIO_ENCODE_ERROR;
    }

    while (av_fifo_can_read(h->fifo) >= size_t(h->context->frame_size)) {
        fillFrame(h);
        const int ret = avcodec_send_frame(h->context, h->frame);
        if (ret < 0) {
            log_printf("audio frame not encoded (%d)\n", ret);
            return AUDIO_ENCODE_ERROR;
        }
        result = collectPackets(h, out, out_length, out_capacity);
        if (result != AUDIO_ENCODE_DONE)
            return result;
    }
    return AUDIO_ENCODE_DONE;
}

int audio_encoder_frame_size(const AudioEncoder *handle)
{
    return handle && handle->context ? handle->context->frame_size : 0;
}

void audio_encoder_close(AudioEncoder *h)
{
    if (!h)
        return;
    swr_free(&h->resampler);
    avcodec_free_context(&h->context);
    av_frame_free(&h->frame);
    av_fifo_freep2(&h->fifo);
    av_packet_free(&h->packet);
    av_packet_free(&h->pending);
    av_freep(&h->sampleBuffer);
    av_freep(&h->packedFrame);
    delete h;
}
