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

#if TELVANO_HAVE_FDK_AAC
#include <fdk-aac/aacenc_lib.h>
#endif

#include <cstring>
#include <vector>

const char kAacEldEncoderName[] = "libfdk_aac";

namespace {

const int kOutRate = 44100;
const int kOutChannels = 2;
const int kBitRate = 192000;
const int kEldFrameSize = 480;
// The resampler writes one call's output here; larger input is fed in pieces.
const int kResampleBufferBytes = 8192;

} // namespace

// Either an FFmpeg encoder (context set) or, where FFmpeg has no "libfdk_aac", the
// fdk-aac library's own encoder (fdk set). The FIFO, the resampler and the frame
// storage are shared by both.
struct AudioEncoder
{
    AVFifo *fifo = nullptr; // packed samples at 44100 Hz, one element per sample frame
    const AVCodec *codec = nullptr;
    AVCodecContext *context = nullptr;
    AVFrame *frame = nullptr;
#if TELVANO_HAVE_FDK_AAC
    HANDLE_AACENCODER fdk = nullptr;
    std::vector<uint8_t> fdkOut; // one access unit as the library writes it
#endif
    int frameSize = 0;      // samples per channel and frame
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
    std::vector<uint8_t> config; // the AudioSpecificConfig (global header)
    SwrContext *resampler = nullptr;
    int resamplerRate = 0;
    int resamplerChannels = 0;
    AVPacket *packet = nullptr;
    std::vector<uint8_t> pending; // a packet that did not fit the caller's area last time
    // Raw AAC-ELD packets carry no length and no end marker: back to back in one
    // payload a decoder reads only the first. Such packets go out one per call.
    bool onePacketPerCall = false;
    int packetsThisCall = 0;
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
bool appendPacket(const uint8_t *data, int size, uint8_t *out, int *outLength, int capacity)
{
    if (size > capacity) {
        // Could never fit any call's area; dropping it keeps the stream moving.
        log_printf("audio packet of %d bytes dropped (area %d)\n", size, capacity);
        return true;
    }
    if (*outLength + size > capacity)
        return false;
    memcpy(out + *outLength, data, size_t(size));
    *outLength += size;
    return true;
}

// Whether one more packet may join this call's output.
bool roomForPacket(const AudioEncoder *h)
{
    return !h->onePacketPerCall || h->packetsThisCall == 0;
}

// Hands a new packet to the caller, or keeps it for the next call when the area is
// full (or, for AAC-ELD, already holds a packet).
int deliver(AudioEncoder *h, const uint8_t *data, int size, uint8_t *out, int *outLength, int capacity)
{
    if (roomForPacket(h) && appendPacket(data, size, out, outLength, capacity)) {
        ++h->packetsThisCall;
        return AUDIO_ENCODE_DONE;
    }
    h->pending.assign(data, data + size);
    return AUDIO_ENCODE_MORE;
}

int collectPending(AudioEncoder *h, uint8_t *out, int *outLength, int capacity)
{
    if (h->pending.empty())
        return AUDIO_ENCODE_DONE;
    if (!roomForPacket(h) || !appendPacket(h->pending.data(), int(h->pending.size()), out, outLength, capacity))
        return AUDIO_ENCODE_MORE;
    ++h->packetsThisCall;
    h->pending.clear();
    return AUDIO_ENCODE_DONE;
}

// Moves the packets the FFmpeg encoder has ready into the output.
int collectPackets(AudioEncoder *h, uint8_t *out, int *outLength, int capacity)
{
    for (;;) {
        const int ret = avcodec_receive_packet(h->context, h->packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return AUDIO_ENCODE_DONE;
        if (ret < 0) {
            log_printf("audio encoder gave no packet (%d)\n", ret);
            return AUDIO_ENCODE_ERROR;
        }
        const int result = deliver(h, h->packet->data, h->packet->size, out, outLength, capacity);
        av_packet_unref(h->packet);
        if (result != AUDIO_ENCODE_DONE)
            return result;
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
    const int frameSize = h->frameSize;
    if (!av_sample_fmt_is_planar(h->sampleFormat)) {
        av_fifo_read(h->fifo, h->frame->data[0], size_t(frameSize));
    } else {
        av_fifo_read(h->fifo, h->packedFrame, size_t(frameSize));
        const int bytes = av_get_bytes_per_sample(h->sampleFormat);
        const int channels = kOutChannels;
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

// Encodes the frame just filled and hands its packets on.
int encodeFrame(AudioEncoder *h, uint8_t *out, int *outLength, int capacity)
{
#if TELVANO_HAVE_FDK_AAC
    if (h->fdk) {
        void *inBufs[1] = {h->sampleBuffer};
        INT inIds[1] = {IN_AUDIO_DATA};
        INT inSizes[1] = {h->sampleBufferBytes};
        INT inElSizes[1] = {INT(sizeof(INT_PCM))};
        AACENC_BufDesc in = {1, inBufs, inIds, inSizes, inElSizes};
        void *outBufs[1] = {h->fdkOut.data()};
        INT outIds[1] = {OUT_BITSTREAM_DATA};
        INT outSizes[1] = {INT(h->fdkOut.size())};
        INT outElSizes[1] = {1};
        AACENC_BufDesc outDesc = {1, outBufs, outIds, outSizes, outElSizes};
        AACENC_InArgs inArgs = {};
        inArgs.numInSamples = h->frameSize * kOutChannels;
        AACENC_OutArgs outArgs = {};
        const AACENC_ERROR err = aacEncEncode(h->fdk, &in, &outDesc, &inArgs, &outArgs);
        if (err != AACENC_OK) {
            log_printf("audio frame not encoded (fdk-aac error 0x%x)\n", unsigned(err));
            return AUDIO_ENCODE_ERROR;
        }
        if (outArgs.numOutBytes <= 0)
            return AUDIO_ENCODE_DONE;
        return deliver(h, h->fdkOut.data(), outArgs.numOutBytes, out, outLength, capacity);
    }
#endif
    const int ret = avcodec_send_frame(h->context, h->frame);
    if (ret < 0) {
        log_printf("audio frame not encoded (%d)\n", ret);
        return AUDIO_ENCODE_ERROR;
    }
    return collectPackets(h, out, outLength, capacity);
}

#if TELVANO_HAVE_FDK_AAC
bool setFdkParam(HANDLE_AACENCODER fdk, AACENC_PARAM param, UINT value, const char *what)
{
    const AACENC_ERROR err = aacEncoder_SetParam(fdk, param, value);
    if (err != AACENC_OK) {
        log_printf("fdk-aac refused %s %u (error 0x%x)\n", what, unsigned(value), unsigned(err));
        return false;
    }
    return true;
}

// The library's own encoder with the settings the receivers expect: AAC-ELD, 44100 Hz
// stereo, 192000 bit/s, 480-sample frames, raw access units, the AudioSpecificConfig
// kept as the global header. Signed 16-bit interleaved input.
bool openFdk(AudioEncoder *h)
{
    if (aacEncOpen(&h->fdk, 0x01, kOutChannels) != AACENC_OK) {
        h->fdk = nullptr;
        log_printf("fdk-aac encoder could not be created\n");
        return false;
    }
    if (!setFdkParam(h->fdk, AACENC_AOT, AOT_ER_AAC_ELD, "object type") ||
        !setFdkParam(h->fdk, AACENC_SAMPLERATE, kOutRate, "sample rate") ||
        !setFdkParam(h->fdk, AACENC_CHANNELMODE, MODE_2, "channel mode") ||
        !setFdkParam(h->fdk, AACENC_CHANNELORDER, 1, "channel order") ||
        !setFdkParam(h->fdk, AACENC_BITRATE, kBitRate, "bit rate") ||
        !setFdkParam(h->fdk, AACENC_GRANULE_LENGTH, kEldFrameSize, "frame length") ||
        !setFdkParam(h->fdk, AACENC_SBR_MODE, 0, "SBR mode") ||
        !setFdkParam(h->fdk, AACENC_TRANSMUX, TT_MP4_RAW, "transport") ||
        // The library recommends it wherever the processing power is there; at two
        // channels it is.
        !setFdkParam(h->fdk, AACENC_AFTERBURNER, 1, "afterburner"))
        return false;
    const AACENC_ERROR err = aacEncEncode(h->fdk, nullptr, nullptr, nullptr, nullptr);
    if (err != AACENC_OK) {
        log_printf("fdk-aac encoder did not initialise (error 0x%x)\n", unsigned(err));
        return false;
    }
    AACENC_InfoStruct info = {};
    if (aacEncInfo(h->fdk, &info) != AACENC_OK || int(info.frameLength) != kEldFrameSize ||
        int(info.inputChannels) != kOutChannels || info.confSize == 0) {
        log_printf("fdk-aac encoder gave an unexpected configuration (%u samples, %u channels)\n",
                   unsigned(info.frameLength), unsigned(info.inputChannels));
        return false;
    }
    h->frameSize = int(info.frameLength);
    h->sampleFormat = AV_SAMPLE_FMT_S16;
    h->onePacketPerCall = true;
    h->config.assign(info.confBuf, info.confBuf + info.confSize);
    h->fdkOut.resize(info.maxOutBufBytes > 0 ? info.maxOutBufBytes : 6144 / 8 * kOutChannels);
    log_printf("audio encoder %s (fdk-aac, AAC-ELD): %d Hz, %d samples per frame, delay %u samples\n",
               kAacEldEncoderName, kOutRate, h->frameSize, unsigned(info.nDelay));
    return true;
}
#else
bool openFdk(AudioEncoder *)
{
    return false;
}
#endif

// An FFmpeg encoder found by name, with the same settings where it takes them.
bool openFfmpeg(AudioEncoder *h, const AVCodec *codec)
{
    h->codec = codec;
    h->context = avcodec_alloc_context3(codec);
    if (!h->context)
        return false;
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
        h->onePacketPerCall = true;
    }
    const int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0 || c->frame_size <= 0) {
        log_printf("audio encoder %s did not open (%d)\n", codec->name, ret);
        return false;
    }
    h->frameSize = c->frame_size;
    h->sampleFormat = c->sample_fmt;
    if (c->extradata && c->extradata_size > 0)
        h->config.assign(c->extradata, c->extradata + c->extradata_size);
    log_printf("audio encoder %s: %d Hz, %d samples per frame, delay %d samples, %s\n", codec->name, c->sample_rate,
               c->frame_size, c->initial_padding, av_get_sample_fmt_name(c->sample_fmt));
    return true;
}

} // namespace

AudioEncoder *audio_encoder_open(const char *encoder_name)
{
    if (!encoder_name)
        return nullptr;
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder_name);
    if (codec && codec->type != AVMEDIA_TYPE_AUDIO)
        codec = nullptr;
    // Where FFmpeg lacks the fdk-aac wrapper, the same name opens the library directly.
    const bool ownFdk = !codec && TELVANO_HAVE_FDK_AAC && strcmp(encoder_name, kAacEldEncoderName) == 0;
    if (!codec && !ownFdk) {
        log_printf("audio encoder %s not found\n", encoder_name);
        return nullptr;
    }

    AudioEncoder *h = new AudioEncoder;
    h->frame = av_frame_alloc();
    h->packet = av_packet_alloc();
    const bool opened = h->frame && h->packet && (ownFdk ? openFdk(h) : openFfmpeg(h, codec));
    if (!opened) {
        audio_encoder_close(h);
        return nullptr;
    }

    h->frame->nb_samples = h->frameSize;
    h->frame->format = h->sampleFormat;
    av_channel_layout_default(&h->frame->ch_layout, kOutChannels);
    h->sampleBufferBytes = av_samples_get_buffer_size(nullptr, kOutChannels, h->frameSize, h->sampleFormat, 0);
    h->sampleBuffer = h->sampleBufferBytes > 0 ? static_cast<uint8_t *>(av_malloc(size_t(h->sampleBufferBytes)))
                                               : nullptr;
    if (!h->sampleBuffer ||
        avcodec_fill_audio_frame(h->frame, kOutChannels, h->sampleFormat, h->sampleBuffer, h->sampleBufferBytes, 0) <
            0) {
        printf("failed fill audio frame\n");
        fflush(stdout);
        audio_encoder_close(h);
        return nullptr;
    }

    h->packedFormat = av_get_packed_sample_fmt(h->sampleFormat);
    h->packedFrameBytes = av_get_bytes_per_sample(h->packedFormat) * kOutChannels;
    h->packedFrame = static_cast<uint8_t *>(av_malloc(size_t(h->packedFrameBytes) * size_t(h->frameSize)));
    h->fifo = av_fifo_alloc2(size_t(h->frameSize) * 2, size_t(h->packedFrameBytes), AV_FIFO_FLAG_AUTO_GROW);
    if (!h->packedFrame || !h->fifo) {
        audio_encoder_close(h);
        return nullptr;
    }
    return h;
}

int audio_encoder_encode(AudioEncoder *h, const uint8_t *samples, int length, uint8_t *out, int *out_length,
                         int out_capacity, int in_rate, int in_channels)
{
    if (!h || !out || !out_length || *out_length < 0 || length < 0 || (length > 0 && !samples))
        return AUDIO_ENCODE_ERROR;

    h->packetsThisCall = 0;
    int result = collectPending(h, out, out_length, out_capacity);
    if (result == AUDIO_ENCODE_DONE && h->context)
        result = collectPackets(h, out, out_length, out_capacity);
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

    while (av_fifo_can_read(h->fifo) >= size_t(h->frameSize)) {
        fillFrame(h);
        result = encodeFrame(h, out, out_length, out_capacity);
        if (result != AUDIO_ENCODE_DONE)
            return result;
    }
    return AUDIO_ENCODE_DONE;
}

int audio_encoder_frame_size(const AudioEncoder *handle)
{
    return handle ? handle->frameSize : 0;
}

int audio_encoder_input_for_frame(const AudioEncoder *h, int in_rate, int in_channels)
{
    if (!h || in_rate <= 0 || in_channels <= 0)
        return 0;
    const int64_t held = int64_t(av_fifo_can_read(h->fifo));
    if (held >= h->frameSize)
        return 1;
    // Input the resampler holds beyond the output it has given (a new resampler for
    // another format starts empty). It counts the samples its filter still reaches
    // ahead for, which leaves the answer a few samples early, never late.
    int64_t buffered = 0;
    if (h->resampler && in_rate == h->resamplerRate && in_channels == h->resamplerChannels)
        buffered = swr_get_delay(h->resampler, in_rate);
    const int64_t missing = (int64_t(h->frameSize) - held) * in_rate;
    const int64_t needed = (missing + kOutRate - 1) / kOutRate - buffered;
    return int(needed < 1 ? 1 : needed);
}

const uint8_t *audio_encoder_config(const AudioEncoder *handle, int *size)
{
    if (size)
        *size = handle ? int(handle->config.size()) : 0;
    return handle && !handle->config.empty() ? handle->config.data() : nullptr;
}

void audio_encoder_close(AudioEncoder *h)
{
    if (!h)
        return;
    swr_free(&h->resampler);
    avcodec_free_context(&h->context);
#if TELVANO_HAVE_FDK_AAC
    if (h->fdk)
        aacEncClose(&h->fdk);
#endif
    av_frame_free(&h->frame);
    av_fifo_freep2(&h->fifo);
    av_packet_free(&h->packet);
    av_freep(&h->sampleBuffer);
    av_freep(&h->packedFrame);
    delete h;
}
