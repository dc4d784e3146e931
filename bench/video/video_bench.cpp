// The whole video pipeline (grab, convert, encode, send to a local reader) with
// "/Video/fps" 120, beside ffmpeg's x11grab and libx264 with the same encoder
// settings, on the same screen and the same moving content. Both send to a
// reader on 127.0.0.1; a marker painted into the content tells how long each
// change took to reach the socket (change to last byte of the frame showing it).
// Prints, per round, frames per second, CPU seconds per frame and the latency
// of both, with the ratios.
//
//   video_bench measure SCENARIO SECONDS ROUNDS
//       SCENARIO: motion (the whole screen moves every change), small (one small
//       box moves ten times a second), scaled (whole-screen motion on a screen larger than 1080p,
//       which both encode at 1920x1080)
//   video_bench pipeline SECONDS   (child) streams to 127.0.0.1 for that long
#include "streambench.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "core/codec/video_codec.h"

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace streambench;

const int kFps = 120;
const int kFfmpegPort = 51041;

enum class Scenario { Motion, Small, Scaled };

// Paints the content of a scenario, with the change counter in the top-left corner.
class ScenarioPainter
{
public:
    explicit ScenarioPainter(Scenario scenario) : m_scenario(scenario) {}

    void run(std::atomic<bool> &stop)
    {
        Display *dpy = XOpenDisplay(nullptr);
        const Window root = DefaultRootWindow(dpy);
        const int width = DisplayWidth(dpy, 0), height = DisplayHeight(dpy, 0);
        GC gc = XCreateGC(dpy, root, 0, nullptr);
        // Busy but compressible content, wider than the screen so that it can scroll.
        const int span = 512;
        const Pixmap texture = XCreatePixmap(dpy, root, unsigned(width + span), unsigned(height),
                                             unsigned(DefaultDepth(dpy, 0)));
        uint32_t seed = 12345;
        for (int y = 0; y < height; y += 16)
            for (int x = 0; x < width + span; x += 32) {
                seed = seed * 1103515245u + 12345u;
                const unsigned base = ((x * 7 + y * 3) & 0xff) << 16 | ((x + y) & 0xff) << 8 | (y & 0xff);
                XSetForeground(dpy, gc, (seed >> 8) % 4 == 0 ? (seed & 0xffffff) : base);
                XFillRectangle(dpy, texture, gc, x, y, 32, 16);
            }
        XCopyArea(dpy, texture, root, gc, 0, 0, unsigned(width), unsigned(height), 0, 0);
        XSync(dpy, False);
        int step = 0;
        int boxX = 0, boxY = kMarkerBlock * 2;
        const int boxW = 160, boxH = 120;
        unsigned change = 0;
        while (!stop.load()) {
            ++step;
            if (m_scenario == Scenario::Small) {
                // One small box wanders; the rest of the screen stays.
                XCopyArea(dpy, texture, root, gc, boxX, boxY, unsigned(boxW), unsigned(boxH), boxX, boxY);
                boxX = (boxX + 13) % (width - boxW);
                boxY = kMarkerBlock * 2 + (boxY + 7) % (height - boxH - kMarkerBlock * 2);
                XSetForeground(dpy, gc, (change * 2654435761u) & 0xffffff);
                XFillRectangle(dpy, root, gc, boxX, boxY, unsigned(boxW), unsigned(boxH));
            } else {
                // The whole screen scrolls sideways.
                XCopyArea(dpy, texture, root, gc, (step * 8) % span, 0, unsigned(width), unsigned(height), 0, 0);
            }
            ++change;
            m_marks.paintNext(dpy, root, gc);
            // Ten small changes a second (a clock, a typed word); as fast as the server paints otherwise.
            std::this_thread::sleep_for(std::chrono::microseconds(m_scenario == Scenario::Small ? 100000 : 2000));
        }
        XFreePixmap(dpy, texture);
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }

    // When the marker value was last painted before the time given (0 when never); only the
    // last two seconds count.
    double paintedAt(unsigned value, double before) { return m_marks.paintedAt(value, before, 2.0); }

private:
    Scenario m_scenario;
    MarkerLog m_marks;
};

// One packet of either stream: the decoder configuration or a frame.
struct StreamPacket
{
    bool config;
    std::vector<uint8_t> payload;
    double received; // when its last byte arrived
};

int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// ffmpeg's side: an FLV stream (every tag says its size, so a frame is known to be
// whole the moment its last byte comes, as with our own packets).
void readFlv(int listenFd, std::vector<StreamPacket> &packets)
{
    const int conn = accept(listenFd, nullptr, nullptr);
    close(listenFd);
    if (conn < 0)
        return;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> chunk(1 << 20);
    bool headerDone = false;
    for (;;) {
        const ssize_t got = recv(conn, chunk.data(), chunk.size(), 0);
        if (got <= 0)
            break;
        const double now = secondsNow();
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
        size_t at = 0;
        if (!headerDone) {
            if (buffer.size() < 13)
                continue;
            at = 13; // the file header and the first previous-tag size
            headerDone = true;
        }
        while (buffer.size() - at >= 11) {
            const uint8_t type = buffer[at];
            const uint32_t size = be24(&buffer[at + 1]);
            if (buffer.size() - at < 11 + size_t(size) + 4)
                break;
            const uint8_t *data = &buffer[at + 11];
            if (type == 9 && size > 5 && (data[0] & 0x0f) == 7) {
                const bool config = data[1] == 0;
                if (data[1] <= 1)
                    packets.push_back({config, std::vector<uint8_t>(data + 5, data + size), now});
            }
            at += 11 + size + 4;
        }
        buffer.erase(buffer.begin(), buffer.begin() + long(at));
    }
    close(conn);
}

// Our side: the pipeline's 128-byte headed packets.
void readOurs(PacketReader &reader, std::vector<StreamPacket> &packets)
{
    reader.run([&packets](int type, const uint8_t *payload, size_t size, double received) {
        if (type == 256 || type == 257)
            packets.push_back({type == 256, std::vector<uint8_t>(payload, payload + size), received});
    });
}

struct Figures
{
    int frames = 0;
    double fps = 0;
    double cpuPerFrame = 0;
    double median = 0, p99 = 0;
    size_t changes = 0;
};

// Decodes a run's frames, finds the marker each shows and when it was painted.
Figures analyse(const std::vector<StreamPacket> &packets, bool avcc, double cpu, int screenWidth,
                ScenarioPainter &painter)
{
    Figures f;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    bool opened = false;
    if (!avcc) {
        avcodec_open2(ctx, codec, nullptr);
        opened = true;
    }
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    std::vector<double> latencies;
    double first = 0, last = 0;
    int lastMarker = -1;
    for (const StreamPacket &p : packets) {
        if (p.config && avcc) {
            // The decoder configuration record goes in as extradata before the decoder opens.
            if (!opened) {
                ctx->extradata = static_cast<uint8_t *>(av_mallocz(p.payload.size() + AV_INPUT_BUFFER_PADDING_SIZE));
                std::memcpy(ctx->extradata, p.payload.data(), p.payload.size());
                ctx->extradata_size = int(p.payload.size());
                avcodec_open2(ctx, codec, nullptr);
                opened = true;
            }
            continue;
        }
        if (!opened)
            continue;
        av_new_packet(packet, int(p.payload.size()));
        std::memcpy(packet->data, p.payload.data(), p.payload.size());
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        if (p.config)
            continue;
        ++f.frames;
        if (first == 0)
            first = p.received;
        last = p.received;
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const int marker = readMarker(frame, double(frame->width) / double(screenWidth));
            // The counter only moves forward: a value behind the last one, or far ahead of it,
            // is a misread (a marker caught half painted), not a change; so is one never painted,
            // which must not become the value the next ones are held against either.
            const int ahead = (marker - lastMarker + (1 << kMarkerBits)) % (1 << kMarkerBits);
            if (marker != lastMarker && (lastMarker < 0 || ahead <= 256)) {
                const double painted = painter.paintedAt(unsigned(marker), p.received);
                if (painted > 0) {
                    latencies.push_back((p.received - painted) * 1000.0);
                    lastMarker = marker;
                }
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    f.fps = f.frames > 1 && last > first ? double(f.frames - 1) / (last - first) : 0;
    f.cpuPerFrame = f.frames ? cpu / f.frames : 0;
    f.median = percentile(latencies, 0.5);
    f.p99 = percentile(latencies, 0.99);
    f.changes = latencies.size();
    return f;
}

// Our pipeline's encoder settings for this screen, spelled as ffmpeg options.
std::vector<std::string> ffmpegArgs(const char *display, int width, int height, int seconds)
{
    int outW = width, outH = height;
    video_target_size(width, height, width, height, &outW, &outH);
    const int bitrate = width * height <= 1296000 ? int(double(width) * 6.0 * double(height)) : 5767168;
    const std::string b = std::to_string(bitrate);
    std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab", "-framerate",
        std::to_string(kFps), "-video_size", std::to_string(width) + "x" + std::to_string(height), "-draw_mouse",
        "1", "-i", display, "-t", std::to_string(seconds)};
    if (outW != width || outH != height) {
        // Our converter scales down with the point filter.
        args.insert(args.end(), {"-vf", "scale=" + std::to_string(outW) + ":" + std::to_string(outH) +
                                             ":flags=neighbor"});
    }
    args.insert(args.end(),
                {"-fps_mode", "passthrough", "-r", std::to_string(kFps), "-c:v", "libx264", "-preset", "superfast",
                 "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", b, "-maxrate", b, "-bufsize",
                 std::to_string(bitrate * 2), "-g", std::to_string(kFps * 43200), "-keyint_min", "17", "-qblur",
                 "0.5", "-qcomp", "0.5", "-refs", "1", "-bf", "0", "-flags2", "+fast", "-threads",
                 std::to_string(av_cpu_count()), "-thread_type", "slice", "-flush_packets", "1", "-f", "flv",
                 "tcp://127.0.0.1:" + std::to_string(kFfmpegPort)});
    return args;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

int measure(const char *self, Scenario scenario, const char *name, int seconds, int rounds)
{
    av_log_set_level(AV_LOG_QUIET);
    const char *display = getenv("DISPLAY");
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy || !display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const int width = DisplayWidth(dpy, 0), height = DisplayHeight(dpy, 0);
    XCloseDisplay(dpy);
    int outW = 0, outH = 0;
    video_target_size(width, height, width, height, &outW, &outH);

    ScenarioPainter painter(scenario);
    std::atomic<bool> stop{false};
    std::thread paint([&] { painter.run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::printf("\n== %s: screen %dx%d encoded at %dx%d, /Video/fps %d, %d s a run, %d rounds ==\n", name, width,
                height, outW, outH, kFps, seconds, rounds);
    std::printf("%-6s %-8s %8s %10s %10s %10s %8s\n", "round", "who", "fps", "CPU s/fr", "median ms", "p99 ms",
                "changes");
    std::vector<double> fpsRatios, cpuRatios;
    for (int round = 1; round <= rounds; ++round) {
        PacketReader ourSocket;
        if (!ourSocket.listen()) {
            std::fprintf(stderr, "cannot listen on 51030\n");
            return 1;
        }
        std::vector<StreamPacket> ours;
        std::thread readA([&] { readOurs(ourSocket, ours); });
        double ourCpu = 0;
        std::string ourLog;
        if (!runChild({self, "pipeline", std::to_string(seconds)}, &ourCpu, &ourLog))
            std::fprintf(stderr, "pipeline run failed:\n%s\n", ourLog.c_str());
        readA.join();

        const int ffListen = listenOn(kFfmpegPort);
        if (ffListen < 0) {
            std::fprintf(stderr, "cannot listen on %d\n", kFfmpegPort);
            return 1;
        }
        std::vector<StreamPacket> theirs;
        std::thread readB([&] { readFlv(ffListen, theirs); });
        double ffCpu = 0;
        std::string ffLog;
        if (!runChild(ffmpegArgs(display, width, height, seconds), &ffCpu, &ffLog))
            std::fprintf(stderr, "ffmpeg run failed:\n%s\n", ffLog.c_str());
        readB.join();

        const Figures a = analyse(ours, false, ourCpu, width, painter);
        const Figures b = analyse(theirs, true, ffCpu, width, painter);
        std::printf("%-6d %-8s %8.1f %10.4f %10.1f %10.1f %8zu\n", round, "ours", a.fps, a.cpuPerFrame, a.median,
                    a.p99, a.changes);
        std::printf("%-6d %-8s %8.1f %10.4f %10.1f %10.1f %8zu\n", round, "ffmpeg", b.fps, b.cpuPerFrame, b.median,
                    b.p99, b.changes);
        std::printf("%-6d %-8s %8.2f %10.2f %10.2f %10.2f\n", round, "ratio", ratio(a.fps, b.fps),
                    ratio(a.cpuPerFrame, b.cpuPerFrame), ratio(a.median, b.median), ratio(a.p99, b.p99));
        // Ours over ffmpeg in CPU seconds per second too: what "a tenth of ffmpeg's CPU" means when
        // little changes and neither sends every interval.
        std::printf("%-6d %-8s %8s %10.2f  (CPU seconds a second, ours / ffmpeg)\n", round, "", "",
                    ratio(ourCpu, ffCpu));
        const size_t line = ourLog.find("pipeline: ");
        if (line != std::string::npos)
            std::printf("       last statistics line: %s", ourLog.substr(line + 10, ourLog.find('\n', line) - line - 9).c_str());
        std::fflush(stdout);
        fpsRatios.push_back(ratio(a.fps, b.fps));
        cpuRatios.push_back(ratio(a.cpuPerFrame, b.cpuPerFrame));
    }
    stop.store(true);
    paint.join();
    std::printf("%s: frame-rate ratio, median of rounds %.2f; CPU-per-frame ratio, median of rounds %.2f\n", name,
                percentile(fpsRatios, 0.5), percentile(cpuRatios, 0.5));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "pipeline") == 0)
        return pipelineChild(argc, argv, std::atoi(argv[2]));
    if (argc >= 5 && std::strcmp(argv[1], "measure") == 0) {
        const std::string name = argv[2];
        Scenario scenario;
        if (name == "motion")
            scenario = Scenario::Motion;
        else if (name == "small")
            scenario = Scenario::Small;
        else if (name == "scaled")
            scenario = Scenario::Scaled;
        else
            return 2;
        return measure(argv[0], scenario, argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr, "usage: %s measure motion|small|scaled SECONDS ROUNDS\n", argv[0]);
    return 2;
}
