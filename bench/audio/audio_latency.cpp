// How long a sound takes from the sink to the network: a player writes short
// bursts into the default sink between stretches of silence, the sound pipeline
// captures and sends them to a socket on loopback, and each burst is found again
// by decoding the datagrams. A burst has entered the sink when the sink gives it
// out: a second recorder of the sink's monitor sees it (the player's latency
// estimate is too rough for this). That watcher reads 2 ms fragments, much finer
// than the capture's 10 ms, and dates the burst at its first loud sample within
// the fragment; a watch as coarse as the capture's would start the clock up to a
// fragment late and hide that much of the latency. The burst's datagram is the
// first whose decoded sound holds it.
// Beside each figure of the pipeline stands the codec's own (median and worst),
// measured with no feeding granularity, so that what the pipeline adds shows.
// Also prints the CPU share of the capture and encoder threads. Every encoder
// named runs in turn in the same run, and a last line sets their figures side by
// side: by default AAC-ELD ("libfdk_aac", where the build has it) against AAC-LC
// (FFmpeg's own "aac").
//
//     bench_audio_latency [bursts] [encoder...]     (defaults: 100, "libfdk_aac" "aac")
#include "core/audio/desktop_audio.h"
#include "core/codec/audio_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point origin, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

// The AudioSpecificConfig of what an encoder of that name sends; empty when it does not open.
std::vector<uint8_t> configOf(const QByteArray &encoder)
{
    std::vector<uint8_t> config;
    if (AudioEncoder *h = audio_encoder_open(encoder.constData())) {
        int size = 0;
        const uint8_t *data = audio_encoder_config(h, &size);
        if (data)
            config.assign(data, data + size);
        audio_encoder_close(h);
    }
    return config;
}

// Decodes AAC (44100 Hz stereo, of the given configuration) and tells how loud a payload was.
class PeakDecoder
{
public:
    explicit PeakDecoder(const std::vector<uint8_t> &config)
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!codec || config.empty())
            return;
        mContext = avcodec_alloc_context3(codec);
        mContext->extradata = static_cast<uint8_t *>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(mContext->extradata, config.data(), config.size());
        mContext->extradata_size = int(config.size());
        if (avcodec_open2(mContext, codec, nullptr) < 0)
            avcodec_free_context(&mContext);
        mPacket = av_packet_alloc();
        mFrame = av_frame_alloc();
    }
    ~PeakDecoder()
    {
        av_frame_free(&mFrame);
        av_packet_free(&mPacket);
        avcodec_free_context(&mContext);
    }
    bool isOpen() const { return mContext != nullptr; }

    // The loudest left sample of what the payload decodes to.
    float peak(const uint8_t *data, int length)
    {
        float peak = 0.0f;
        if (!mContext || av_new_packet(mPacket, length) < 0)
            return peak;
        memcpy(mPacket->data, data, size_t(length));
        if (avcodec_send_packet(mContext, mPacket) == 0) {
            while (avcodec_receive_frame(mContext, mFrame) == 0) {
                const float *left = reinterpret_cast<const float *>(mFrame->extended_data[0]);
                for (int i = 0; i < mFrame->nb_samples; ++i)
                    peak = std::max(peak, std::fabs(left[i]));
                av_frame_unref(mFrame);
            }
        }
        av_packet_unref(mPacket);
        return peak;
    }

private:
    AVCodecContext *mContext = nullptr;
    AVPacket *mPacket = nullptr;
    AVFrame *mFrame = nullptr;
};

// Loopback socket that decodes every datagram on arrival and keeps its time and loudest sample.
class Receiver
{
public:
    struct Arrival
    {
        Clock::time_point time;
        float peak;
    };

    explicit Receiver(const std::vector<uint8_t> &config) : mDecoder(config) {}

    bool open()
    {
        mSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (mSocket < 0 || bind(mSocket, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
            return false;
        socklen_t len = sizeof(addr);
        getsockname(mSocket, reinterpret_cast<sockaddr *>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        timeval tv{0, 200000};
        setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (!mDecoder.isOpen())
            return false;
        mThread = std::thread([this] { run(); });
        return true;
    }

    void close()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        ::close(mSocket);
    }

    int port() const { return mPort; }

    std::vector<Arrival> arrivals()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals;
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "bench-receiver");
        uint8_t buffer[4096];
        while (!mStop) {
            const ssize_t n = recv(mSocket, buffer, sizeof(buffer), 0);
            if (n <= 12)
                continue;
            const Clock::time_point now = Clock::now();
            const float peak = mDecoder.peak(buffer + 12, int(n - 12));
            std::lock_guard<std::mutex> lock(mMutex);
            mArrivals.push_back({now, peak});
        }
    }

    int mSocket = -1;
    int mPort = 0;
    PeakDecoder mDecoder;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<Arrival> mArrivals;
};

const int kRate = 48000;
const pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), 2};
// The sink watcher's fragment.
const int kWatchUs = 2000;

// Silence with a 10 ms burst every `gapMs`, into the default sink.
bool play(int bursts, int gapMs)
{
    pa_buffer_attr attr;
    memset(&attr, 0xff, sizeof(attr));
    attr.tlength = uint32_t(pa_usec_to_bytes(100000, &kSpec));
    int error = 0;
    pa_simple *player = pa_simple_new(nullptr, "bench_audio_latency", PA_STREAM_PLAYBACK, nullptr, "bursts", &kSpec,
                                      nullptr, &attr, &error);
    if (!player) {
        fprintf(stderr, "no playback: %s\n", pa_strerror(error));
        return false;
    }
    const int chunkFrames = kRate / 200; // 5 ms
    std::vector<float> silence(size_t(chunkFrames) * 2, 0.0f);
    std::vector<float> burst(size_t(chunkFrames) * 2);
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = ((i / 2) / 12) % 2 ? 0.8f : -0.8f; // 2 kHz square
    for (int b = 0; b < bursts; ++b) {
        for (int i = 0; i < gapMs / 5; ++i)
            pa_simple_write(player, silence.data(), silence.size() * sizeof(float), &error);
        pa_simple_write(player, burst.data(), burst.size() * sizeof(float), &error);
        pa_simple_write(player, burst.data(), burst.size() * sizeof(float), &error);
    }
    for (int i = 0; i < 100; ++i)
        pa_simple_write(player, silence.data(), silence.size() * sizeof(float), &error);
    pa_simple_drain(player, &error);
    pa_simple_free(player);
    return true;
}

// Records the default sink's monitor in 2 ms fragments and notes when each
// burst came out of the sink.
class SinkWatcher
{
public:
    bool open()
    {
        pa_buffer_attr attr;
        memset(&attr, 0xff, sizeof(attr));
        attr.fragsize = uint32_t(pa_usec_to_bytes(kWatchUs, &kSpec));
        int error = 0;
        mRecord = pa_simple_new(nullptr, "bench_audio_latency", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "watch",
                                &kSpec, nullptr, &attr, &error);
        if (!mRecord) {
            fprintf(stderr, "no recording of the sink: %s\n", pa_strerror(error));
            return false;
        }
        mThread = std::thread([this] { run(); });
        return true;
    }

    std::vector<Clock::time_point> close()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        if (mRecord)
            pa_simple_free(mRecord);
        return mEntered;
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "bench-watcher");
        const int frames = int(kRate * kWatchUs / 1000000);
        std::vector<float> chunk(size_t(frames) * 2);
        bool loud = false;
        int error = 0;
        while (!mStop) {
            if (pa_simple_read(mRecord, chunk.data(), chunk.size() * sizeof(float), &error) < 0)
                break;
            const Clock::time_point now = Clock::now();
            float peak = 0.0f;
            int onset = -1;
            for (int i = 0; i < frames; ++i) {
                const float v = std::max(std::fabs(chunk[size_t(i) * 2]), std::fabs(chunk[size_t(i) * 2 + 1]));
                if (onset < 0 && v > 0.3f)
                    onset = i;
                peak = std::max(peak, v);
            }
            // The fragment's last sample came out of the sink just before the read returned;
            // the burst's first one that many samples earlier.
            if (!loud && onset >= 0)
                mEntered.push_back(now - std::chrono::microseconds(int64_t(frames - onset) * 1000000 / kRate));
            loud = peak > 0.05f;
        }
    }

    pa_simple *mRecord = nullptr;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::vector<Clock::time_point> mEntered;
};

// CPU ticks of the threads of this process, by thread name.
std::map<std::string, long> threadTicks()
{
    std::map<std::string, long> ticks;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tasks) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const std::string name = line.mid(open + 1, close - open - 1).toStdString();
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // After the name: state is field 3, utime 14 and stime 15 of the whole line.
        if (fields.size() > 12)
            ticks[name] += fields[11].toLong() + fields[12].toLong();
    }
    return ticks;
}

// Samples per frame of an encoder of that name; 0 when it does not open.
int frameSizeOf(const QByteArray &encoder)
{
    AudioEncoder *h = audio_encoder_open(encoder.constData());
    const int size = audio_encoder_frame_size(h);
    audio_encoder_close(h);
    return size;
}

// The codec's own delay: milliseconds of input it takes past a burst's first
// sample before a packet that decodes loud comes out. From the burst on, the input
// goes in one sample at a time, so the figure holds no feeding granularity of its
// own (the capture's pieces belong to the pipeline's figure). One burst at each of
// 32 offsets across a frame, as the pipeline's bursts fall anywhere in one.
std::vector<double> codecDelays(const QByteArray &encoder)
{
    std::vector<double> delays;
    const int frameSize = frameSizeOf(encoder);
    if (frameSize <= 0)
        return delays;
    const int frameIn = int(std::ceil(double(frameSize) * kRate / 44100.0));
    const int per = kRate / 100;
    const int burst = kRate / 100; // 10 ms, as the player's
    for (int k = 0; k < 32; ++k) {
        AudioEncoder *h = audio_encoder_open(encoder.constData());
        if (!h)
            break;
        PeakDecoder decoder(configOf(encoder));
        const long start = kRate + long(k) * frameIn / 32;
        std::vector<float> in(size_t(per) * 2);
        long fed = 0;
        bool found = false;
        while (!found && fed < 2 * kRate) {
            // Blocks of silence up to the burst, then one sample a call.
            const int n = fed + per <= start ? per : 1;
            for (int i = 0; i < n; ++i)
                in[size_t(i) * 2] = in[size_t(i) * 2 + 1] = fed + i >= start && fed + i < start + burst ? 0.8f : 0.0f;
            uint8_t out[4096];
            int length = 0;
            int result = audio_encoder_encode(h, reinterpret_cast<const uint8_t *>(in.data()), n * 2 * int(sizeof(float)),
                                              out, &length, sizeof(out), kRate, 2);
            fed += n;
            for (;;) {
                if (length > 0 && fed > start && decoder.peak(out, length) > 0.3f) {
                    delays.push_back(double(fed - start) * 1000.0 / kRate);
                    found = true;
                    break;
                }
                if (result != AUDIO_ENCODE_MORE)
                    break;
                length = 0;
                result = audio_encoder_encode(h, nullptr, 0, out, &length, sizeof(out), kRate, 2);
            }
        }
        audio_encoder_close(h);
    }
    return delays;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(std::ceil(p * double(values.size()))) - 1);
    return values[index];
}

struct Figures
{
    double median = 0.0; // the pipeline, sink to datagram
    double p99 = 0.0;
    double worst = 0.0;
    double codecMedian = 0.0; // the codec alone, fed sample by sample
    double codecWorst = 0.0;
    double cpu = 0.0; // capture and encoder threads, % of one core
};

// CPU seconds of the whole process so far.
double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One encoder's run: the pipeline from the sink to a loopback socket, with its
// figures printed; false when it could not run.
bool measure(const QByteArray &encoder, int bursts, Figures *figures)
{
    const int gapMs = 300;

    Receiver receiver(configOf(encoder));
    if (!receiver.open()) {
        fprintf(stderr, "no receiving socket or AAC decoder for encoder \"%s\"\n", encoder.constData());
        return false;
    }
    desktop_audio audio(QStringLiteral("127.0.0.1"), receiver.port(), encoder);
    audio.startRecorder();
    if (!audio.isRunning()) {
        fprintf(stderr, "the sound pipeline did not start (encoder \"%s\")\n", encoder.constData());
        receiver.close();
        return false;
    }

    // The capture has routed the speakers to its private sink by now; watch that one.
    QThread::msleep(500);
    SinkWatcher watcher;
    if (!watcher.open()) {
        audio.stopRecorder();
        receiver.close();
        return false;
    }
    const std::map<std::string, long> ticksBefore = threadTicks();
    const double cpuBefore = processCpuSeconds();
    const Clock::time_point started = Clock::now();
    const bool played = play(bursts, gapMs);
    const Clock::time_point ended = Clock::now();
    const std::map<std::string, long> ticksAfter = threadTicks();
    const double cpuAfter = processCpuSeconds();
    const std::vector<Clock::time_point> entered = watcher.close();
    audio.stopRecorder();
    receiver.close();
    if (!played)
        return false;

    const std::vector<Receiver::Arrival> arrivals = receiver.arrivals();
    std::vector<double> latencies;
    size_t next = 0;
    for (const Clock::time_point &t : entered) {
        // The first loud datagram after the burst came out of the sink.
        while (next < arrivals.size() && arrivals[next].time < t - std::chrono::milliseconds(2))
            ++next;
        size_t hit = next;
        while (hit < arrivals.size() && arrivals[hit].peak < 0.3f &&
               arrivals[hit].time < t + std::chrono::milliseconds(gapMs))
            ++hit;
        if (hit < arrivals.size() && arrivals[hit].peak >= 0.3f) {
            latencies.push_back(msSince(t, arrivals[hit].time));
            next = hit + 1;
        }
    }
    if (latencies.empty()) {
        fprintf(stderr, "no burst came back through \"%s\" (%zu datagrams)\n", encoder.constData(), arrivals.size());
        return false;
    }

    const double seconds = std::chrono::duration<double>(ended - started).count();
    const double hz = double(sysconf(_SC_CLK_TCK));
    auto share = [&](const std::string &name) {
        const long before = ticksBefore.count(name) ? ticksBefore.at(name) : 0;
        const long after = ticksAfter.count(name) ? ticksAfter.at(name) : 0;
        return 100.0 * double(after - before) / hz / seconds;
    };
    figures->median = percentile(latencies, 0.5);
    figures->p99 = percentile(latencies, 0.99);
    figures->worst = percentile(latencies, 1.0);
    printf("sound latency, sink to datagram (encoder \"%s\", %d samples per frame, sink watched in %d ms fragments):"
           " median %.1f ms, 99th percentile %.1f ms, worst %.1f ms (%zu of %d bursts found, %zu datagrams)\n",
           encoder.constData(), frameSizeOf(encoder), kWatchUs / 1000, figures->median, figures->p99, figures->worst,
           latencies.size(), bursts, arrivals.size());
    const std::vector<double> codec = codecDelays(encoder);
    if (!codec.empty()) {
        figures->codecMedian = percentile(codec, 0.5);
        figures->codecWorst = percentile(codec, 1.0);
        printf("the codec alone, fed sample by sample (%zu bursts across a frame): median %.1f ms, worst %.1f ms;"
               " the pipeline adds %+.1f ms at the median, %+.1f ms at the worst\n",
               codec.size(), figures->codecMedian, figures->codecWorst, figures->median - figures->codecMedian,
               figures->worst - figures->codecWorst);
    }
    // The capture thread carries the pipeline's name; the encoder's worker thread Qt's default one.
    const double capture = share("desktop_audio"), encoding = share("QThread");
    figures->cpu = capture + encoding;
    printf("CPU over %.1f s: capture thread %.1f %%, encoder thread %.1f %%, the pipeline %.1f %% of one core"
           " (%.2f s); the whole bench process %.2f s\n",
           seconds, capture, encoding, figures->cpu, figures->cpu * seconds / 100.0, cpuAfter - cpuBefore);
    fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int bursts = argc > 1 ? std::max(5, atoi(argv[1])) : 100;
    QList<QByteArray> encoders;
    for (int i = 2; i < argc; ++i)
        encoders << QByteArray(argv[i]);
    if (encoders.isEmpty())
        encoders << QByteArray(kAacEldEncoderName) << QByteArray("aac");

    QStringList summary;
    bool allRan = true;
    for (const QByteArray &encoder : encoders) {
        if (frameSizeOf(encoder) == 0) {
            printf("encoder \"%s\" is not in this build: no figures\n", encoder.constData());
            allRan = false;
            continue;
        }
        Figures f;
        if (!measure(encoder, bursts, &f)) {
            allRan = false;
            continue;
        }
        summary << QStringLiteral("%1 median %2 ms (codec %3), 99th %4 ms, worst %5 ms (codec %6), CPU %7 %")
                       .arg(QString::fromLatin1(encoder))
                       .arg(f.median, 0, 'f', 1)
                       .arg(f.codecMedian, 0, 'f', 1)
                       .arg(f.p99, 0, 'f', 1)
                       .arg(f.worst, 0, 'f', 1)
                       .arg(f.codecWorst, 0, 'f', 1)
                       .arg(f.cpu, 0, 'f', 1);
    }
    if (!summary.isEmpty())
        printf("side by side, sink to datagram: %s\n", qPrintable(summary.join(QStringLiteral(" | "))));
    return allRan ? 0 : 1;
}
