// What the stream benchmarks share: a painter of moving content with a change
// counter in the corner, the reader of that counter from a decoded picture,
// percentiles, and the pipeline child that streams the screen to 127.0.0.1.
#pragma once

#include "core/video/desktop_namager.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QThread>

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace streambench {

using Clock = std::chrono::steady_clock;

inline double secondsNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

constexpr int kMarkerBits = 12;
constexpr int kMarkerBlock = 24;

// The change counter in the top-left corner of the screen, and when each of its values was
// painted: one black or white block per bit, the value counting every change of the content.
class MarkerLog
{
public:
    // Paints the next value, waits until the server has drawn everything asked of it so far
    // (the change it counts included), and records when; returns the value.
    unsigned paintNext(Display *dpy, Window root, GC gc)
    {
        const unsigned value = ++m_counter & ((1u << kMarkerBits) - 1);
        for (int bit = 0; bit < kMarkerBits; ++bit) {
            XSetForeground(dpy, gc, (value >> bit) & 1 ? 0xffffff : 0x000000);
            XFillRectangle(dpy, root, gc, bit * kMarkerBlock, 0, kMarkerBlock, kMarkerBlock);
        }
        XSync(dpy, False);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_painted.push_back({value, secondsNow()});
        return value;
    }

    // When the value was last painted before the time given (0 when never). With a window,
    // only values painted that many seconds before it count: a misread marker (a block caught
    // half painted, or blurred by the encoder) must not match a value from a whole counter turn ago.
    double paintedAt(unsigned value, double before, double window = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_painted.rbegin(); it != m_painted.rend(); ++it) {
            if (it->second > before)
                continue;
            if (window > 0 && before - it->second > window)
                break;
            if (it->first == value)
                return it->second;
        }
        return 0;
    }

    // Drops what was painted before that time (a long run keeps its log short).
    void forgetBefore(double time)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto keep = std::find_if(m_painted.begin(), m_painted.end(),
                                 [time](const std::pair<unsigned, double> &p) { return p.second >= time; });
        m_painted.erase(m_painted.begin(), keep);
    }

private:
    unsigned m_counter = 0;
    std::mutex m_mutex;
    std::vector<std::pair<unsigned, double>> m_painted;
};

// Paints moving content and, in the top-left corner, a 12-bit marker that counts the changes.
class Painter
{
public:
    void run(std::atomic<bool> &stop)
    {
        Display *dpy = XOpenDisplay(nullptr);
        const Window root = DefaultRootWindow(dpy);
        const int width = DisplayWidth(dpy, 0), height = DisplayHeight(dpy, 0);
        GC gc = XCreateGC(dpy, root, 0, nullptr);
        // A busy but compressible background: stripes and blocks.
        for (int y = 0; y < height; y += 32)
            for (int x = 0; x < width; x += 64) {
                XSetForeground(dpy, gc, ((x * 7 + y * 3) & 0xff) << 16 | ((x + y) & 0xff) << 8 | (y & 0xff));
                XFillRectangle(dpy, root, gc, x, y, 64, 32);
            }
        XSync(dpy, False);
        int boxX = 0, boxY = kMarkerBlock * 2;
        const int boxW = width / 4, boxH = height / 4;
        unsigned change = 0;
        while (!stop.load()) {
            // The moving window.
            XSetForeground(dpy, gc, 0x202020);
            XFillRectangle(dpy, root, gc, boxX, boxY, unsigned(boxW), unsigned(boxH));
            boxX = (boxX + 13) % (width - boxW);
            boxY = kMarkerBlock * 2 + (boxY + 7) % (height - boxH - kMarkerBlock * 2);
            XSetForeground(dpy, gc, (change++ * 2654435761u) & 0xffffff);
            XFillRectangle(dpy, root, gc, boxX, boxY, unsigned(boxW), unsigned(boxH));
            marks.paintNext(dpy, root, gc);
            std::this_thread::sleep_for(std::chrono::microseconds(4000)); // about 240 changes a second
        }
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }

    // When the marker value was last painted before the time given (0 when never).
    double paintedAt(unsigned value, double before) { return marks.paintedAt(value, before); }

    MarkerLog marks;
};

// Reads the marker from a decoded picture's luma; scale is the picture's width over the
// screen's (below 1 when the stream was scaled down), so the middle of each block is sampled.
inline int readMarker(const AVFrame *frame, double scale = 1.0)
{
    unsigned value = 0;
    const int side = std::max(2, int(8 * scale));
    for (int bit = 0; bit < kMarkerBits; ++bit) {
        int sum = 0;
        const int x0 = int((bit * kMarkerBlock + 8) * scale), y0 = int(8 * scale);
        for (int y = y0; y < y0 + side; ++y)
            for (int x = x0; x < x0 + side; ++x)
                sum += frame->data[0][y * frame->linesize[0] + x];
        if (sum / (side * side) > 128)
            value |= 1u << bit;
    }
    return int(value);
}

inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// Streams the screen to 127.0.0.1:51030 at that "/Video/fps" for that many seconds.
inline int pipelineChild(int argc, char **argv, int seconds, int fps = 120)
{
    QApplication app(argc, argv);
    const QString dir = QDir::tempPath() + QStringLiteral("/video_bench");
    QDir().mkpath(dir);
    QDir::setCurrent(dir);
    {
        QSettings ini(QStringLiteral("Quoril.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Video/fps"), fps);
        ini.sync();
    }
    desktop_namager video(QStringLiteral("127.0.0.1"));
    video.startMirror();
    QThread::sleep(unsigned(seconds));
    video.stopMirror();
    std::fprintf(stderr, "pipeline: %s, status %d\n", qPrintable(video.statistics()), video.status());
    return video.status() == 0 ? 0 : 1;
}

// A listening socket on 127.0.0.1 that takes one connection. A contender that
// never connects (it failed to start, or ended early) must not leave its reader
// waiting for ever: giveUp, called once the contender has ended, wakes the wait.
class OneConnection
{
public:
    ~OneConnection() { closeListener(); }

    bool listen(int port)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_fd, 1) == 0;
    }

    // The connection, or -1 once given up.
    int accept()
    {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fd = m_fd;
        }
        const int conn = fd >= 0 ? ::accept(fd, nullptr, nullptr) : -1;
        closeListener();
        m_connected.store(conn >= 0);
        return conn;
    }

    void giveUp()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR); // a blocked accept returns at once
    }
    bool connected() const { return m_connected.load(); }

private:
    void closeListener()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    std::mutex m_mutex;
    int m_fd = -1;
    std::atomic<bool> m_connected{false};
};

// Accepts the pipeline's connection on 127.0.0.1:51030 and hands each packet
// (type, payload, size, when its last byte came) to onPacket as it completes.
class PacketReader
{
public:
    bool listen() { return m_socket.listen(51030); }
    // Wakes a reader still waiting for the pipeline's connection.
    void giveUp() { m_socket.giveUp(); }
    bool connected() const { return m_socket.connected(); }

    template <class OnPacket>
    void run(OnPacket onPacket)
    {
        const int conn = m_socket.accept();
        if (conn < 0)
            return;
        std::vector<uint8_t> buffer;
        std::vector<uint8_t> chunk(1 << 20);
        for (;;) {
            const ssize_t got = recv(conn, chunk.data(), chunk.size(), 0);
            if (got <= 0)
                break;
            const double now = secondsNow();
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
            size_t at = 0;
            while (buffer.size() - at >= 128) {
                uint32_t length;
                uint16_t type;
                std::memcpy(&length, &buffer[at], 4);
                std::memcpy(&type, &buffer[at + 4], 2);
                if (buffer.size() - at < 128 + size_t(length))
                    break;
                onPacket(int(type), &buffer[at + 128], size_t(length), now);
                at += 128 + length;
            }
            buffer.erase(buffer.begin(), buffer.begin() + long(at));
        }
        close(conn);
    }

private:
    OneConnection m_socket;
};

struct Packet
{
    int type;
    std::vector<uint8_t> payload;
    double received; // when its last byte arrived
};

// Keeps every packet of the pipeline with the time its last byte came.
class Reader
{
public:
    bool listen() { return m_socket.listen(); }
    void giveUp() { m_socket.giveUp(); }
    void run()
    {
        m_socket.run([this](int type, const uint8_t *payload, size_t size, double received) {
            packets.push_back({type, std::vector<uint8_t>(payload, payload + size), received});
        });
    }
    std::vector<Packet> packets;

private:
    PacketReader m_socket;
};

// How a contender runs: on which cores (empty: wherever the parent may), and how
// long it may take before it is killed (0: no limit).
struct ChildOptions
{
    std::vector<int> cores;
    int timeoutSeconds = 0;
};

// Runs a program to its end; its CPU time comes back through wait4. A program
// that cannot be started says so in stderrText; one that outlives its time-out
// is killed; none outlives this process (it is killed when its parent dies).
inline bool runChild(const std::vector<std::string> &args, double *cpuSeconds, std::string *stderrText,
                     const ChildOptions &options = ChildOptions())
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int core : options.cores)
        CPU_SET(core, &cores);
    int output[2] = {-1, -1};
    int execFailed[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0)
        return false;
    if (pipe2(execFailed, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only what is safe between fork and exec in a process with threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (!options.cores.empty())
            sched_setaffinity(0, sizeof cores, &cores);
        dup2(output[1], 2);
        execvp(argv[0], argv.data());
        const int error = errno;
        (void)!write(execFailed[1], &error, sizeof error);
        _exit(127);
    }
    close(output[1]);
    close(execFailed[1]);
    if (pid < 0) {
        close(output[0]);
        close(execFailed[0]);
        if (stderrText)
            stderrText->append("cannot fork: ").append(std::strerror(errno)).append("\n");
        return false;
    }
    int error = 0;
    const bool started = read(execFailed[0], &error, sizeof error) != ssize_t(sizeof error);
    close(execFailed[0]);
    if (!started && stderrText)
        stderrText->append("cannot start ").append(args[0]).append(": ").append(std::strerror(error)).append("\n");

    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool killed = false;
    char buf[4096];
    for (;;) {
        int waitMs = -1;
        if (options.timeoutSeconds > 0) {
            waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (waitMs <= 0) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
        }
        pollfd p{output[0], POLLIN, 0};
        if (poll(&p, 1, waitMs) < 0 && errno != EINTR)
            break;
        if (p.revents == 0)
            continue;
        const ssize_t got = read(output[0], buf, sizeof buf);
        if (got <= 0)
            break;
        if (stderrText)
            stderrText->append(buf, size_t(got));
    }
    close(output[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (killed && stderrText)
        stderrText->append(args[0]).append(" did not end within ").append(std::to_string(options.timeoutSeconds))
            .append(" s and was killed\n");
    *cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return started && !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a recorded stream shows: frames per second at the socket and, for every
// change of the marker, how long after its painting it arrived.
struct StreamFigures
{
    int frames = 0;
    double fps = 0;
    double megabits = 0; // a second
    std::vector<double> latencies; // ms
};

// Decodes the stream's payloads as they arrive (parameter sets 256, pictures 257)
// and tells each change of the marker that the decoded pictures show.
class MarkerDecoder
{
public:
    MarkerDecoder()
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_ctx = avcodec_alloc_context3(codec);
        m_ctx->thread_count = 1;
        m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(m_ctx, codec, nullptr);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~MarkerDecoder()
    {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }
    MarkerDecoder(const MarkerDecoder &) = delete;
    MarkerDecoder &operator=(const MarkerDecoder &) = delete;

    // Feeds one payload of the given type (others are passed over); after a picture,
    // calls changed(marker) for every decoded picture whose marker differs from the last.
    template <class Changed>
    void feed(int type, const uint8_t *payload, size_t size, Changed changed)
    {
        if (type != 256 && type != 257)
            return;
        av_new_packet(m_packet, int(size));
        std::memcpy(m_packet->data, payload, size);
        avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
        if (type != 257)
            return;
        while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
            const int marker = readMarker(m_frame);
            if (marker != m_lastMarker) {
                changed(marker);
                m_lastMarker = marker;
            }
        }
    }

private:
    AVCodecContext *m_ctx = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    int m_lastMarker = -1;
};

template <class PaintLog>
StreamFigures decodeFigures(const std::vector<Packet> &packets, PaintLog &painter)
{
    StreamFigures figures;
    MarkerDecoder decoder;
    double first = 0, last = 0;
    double bytes = 0; // of every picture after the first, as the rate counts them
    for (const Packet &p : packets) {
        if (p.type == 257) {
            if (figures.frames > 0)
                bytes += double(p.payload.size());
            ++figures.frames;
            if (first == 0)
                first = p.received;
            last = p.received;
        }
        decoder.feed(p.type, p.payload.data(), p.payload.size(), [&](int marker) {
            const double painted = painter.paintedAt(unsigned(marker), p.received);
            if (painted > 0)
                figures.latencies.push_back((p.received - painted) * 1000.0);
        });
    }
    figures.fps = figures.frames > 1 ? double(figures.frames - 1) / (last - first) : 0;
    figures.megabits = last > first ? bytes * 8.0 / 1e6 / (last - first) : 0;
    return figures;
}

} // namespace streambench
