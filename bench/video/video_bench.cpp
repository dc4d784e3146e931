// The whole video pipeline (grab, convert, encode, send to a local reader) with
// "/Video/fps" 240, beside ffmpeg's x11grab and libx264 with the same encoder
// settings, on the same screen and the same moving content. Both send to a
// reader on 127.0.0.1; a marker painted into the content tells how long each
// change took to reach the socket (change to last byte of the frame showing it).
// Prints, per round, frames per second, the bit rate, CPU seconds per frame and
// the latency of both, with the ratios. Both convert with the point filter (ffmpeg's
// "neighbor" scaler, also when the size stays) and are capped at the same
// frame rate; which of the two runs first alternates from round to round.
//
//   video_bench measure SCENARIO SECONDS ROUNDS [--cores LIST] [--fps N]
//       SCENARIO: motion (the whole screen moves every change), small (one small
//       box moves ten times a second), scaled (whole-screen motion on a screen larger than 1080p,
//       which both encode at 1920x1080)
//       --cores LIST  both contenders, the X server and the painter run on these cores only
//                     ("0-3", "0,2,4"), the encoders with a thread for each; default the
//                     cores this runs on
//       --fps N       "/Video/fps" for ours, the grab rate and cap for ffmpeg (default 240, above what either reaches)
//   video_bench pipeline SECONDS FPS   (child) streams to 127.0.0.1 for that long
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
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

const int kFfmpegPort = 51041;

enum class Scenario { Motion, Small, Scaled };

// Paints the content of a scenario, with the change counter in the top-left corner.
class ScenarioPainter
{
public:
    explicit ScenarioPainter(Scenario scenario, const std::vector<int> &cores) : m_scenario(scenario), m_cores(cores)
    {
    }

    void run(std::atomic<bool> &stop)
    {
        // Painting takes the X server's time and ours: on the contenders' cores, both are
        // part of what those cores carry, as on a user's machine.
        if (!m_cores.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int core : m_cores)
                CPU_SET(core, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        m_thread.store(pid_t(syscall(SYS_gettid)));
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
    // The painting thread, once it runs (0 before).
    pid_t thread() const { return m_thread.load(); }

private:
    Scenario m_scenario;
    std::vector<int> m_cores;
    std::atomic<pid_t> m_thread{0};
    MarkerLog m_marks;
};

// One packet of either stream: the decoder configuration or a frame.
struct StreamPacket
{
    bool config;
    std::vector<uint8_t> payload;
    double received; // when its last byte arrived
};

uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// ffmpeg's side: an FLV stream (every tag says its size, so a frame is known to be
// whole the moment its last byte comes, as with our own packets).
void readFlv(OneConnection &listener, std::vector<StreamPacket> &packets)
{
    const int conn = listener.accept();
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
    double megabits = 0; // a second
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
    double bytes = 0; // of every frame after the first, as the rate counts them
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
        if (f.frames > 0)
            bytes += double(p.payload.size());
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
    f.megabits = last > first ? bytes * 8.0 / 1e6 / (last - first) : 0;
    f.cpuPerFrame = f.frames ? cpu / f.frames : 0;
    f.median = percentile(latencies, 0.5);
    f.p99 = percentile(latencies, 0.99);
    f.changes = latencies.size();
    return f;
}

// Our pipeline's encoder settings for this screen, spelled as ffmpeg options.
std::vector<std::string> ffmpegArgs(const char *display, int width, int height, int seconds, int fps,
                                    int threads)
{
    int outW = width, outH = height;
    video_target_size(width, height, width, height, &outW, &outH);
    const int bitrate = width * height <= 1296000 ? int(double(width) * 6.0 * double(height)) : 5767168;
    const std::string b = std::to_string(bitrate);
    std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab", "-framerate",
        std::to_string(fps), "-video_size", std::to_string(width) + "x" + std::to_string(height), "-draw_mouse",
        "1", "-i", display, "-t", std::to_string(seconds),
        // Our converter takes the point filter for the colour conversion and any scaling alike; the
        // format is converted inside this filter, not by a default one inserted after it.
        "-vf", "scale=" + std::to_string(outW) + ":" + std::to_string(outH) + ":flags=neighbor,format=yuv420p"};
    args.insert(args.end(),
                {"-fps_mode", "passthrough", "-r", std::to_string(fps), "-c:v", "libx264", "-preset", "superfast",
                 "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", b, "-maxrate", b, "-bufsize",
                 std::to_string(bitrate * 2), "-g", std::to_string(fps * 43200), "-keyint_min", "17", "-qblur",
                 "0.5", "-qcomp", "0.5", "-refs", "1", "-bf", "0", "-flags2", "+fast", "-threads",
                 std::to_string(threads), "-thread_type", "slice", "-flush_packets", "1", "-f", "flv",
                 "tcp://127.0.0.1:" + std::to_string(kFfmpegPort)});
    return args;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The X server's process: the other end of a connection to it; 0 when unknown.
pid_t xServerOf(Display *dpy)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(ConnectionNumber(dpy), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return 0;
    return peer.pid;
}

// Puts every thread of a process on these cores; false when one of them stays where it was.
bool pinProcess(pid_t pid, const std::vector<int> &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores)
        CPU_SET(core, &set);
    DIR *tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks)
        return false;
    bool pinned = true;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] != '.' && sched_setaffinity(pid_t(std::atoi(task->d_name)), sizeof set, &set) != 0)
            pinned = false;
    }
    closedir(tasks);
    return pinned;
}

// The cores a thread may run on, as taskset writes them ("0-3,8"); "?" when unknown.
std::string coresOf(pid_t thread)
{
    cpu_set_t set;
    if (thread <= 0 || sched_getaffinity(thread, sizeof set, &set) != 0)
        return "?";
    std::string list;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set))
            continue;
        int last = c;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
            ++last;
        list += (list.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
        c = last;
    }
    return list;
}

struct Options
{
    ChildOptions child;
    int fps = 240;
};

// One contender's run: its reader waits on the socket while the child streams. False, with
// the reason printed, when the child never connected (it did not start, or ended first).
template <class Socket, class Read>
bool runContender(const char *who, const std::vector<std::string> &args, Socket &socket, Read read,
                  double *cpu, std::string *log, const ChildOptions &options)
{
    std::thread reader(read);
    const bool ok = runChild(args, cpu, log, options);
    socket.giveUp();
    reader.join();
    if (!socket.connected()) {
        std::fprintf(stderr, "%s never connected; the run ends here. What it said:\n%s\n", who, log->c_str());
        return false;
    }
    if (!ok)
        std::fprintf(stderr, "%s run failed:\n%s\n", who, log->c_str());
    return true;
}

void printFigures(int round, const char *who, const Figures &f)
{
    std::printf("%-6d %-8s %8.1f %8.2f %10.4f %10.1f %10.1f %8zu\n", round, who, f.fps, f.megabits, f.cpuPerFrame,
                f.median, f.p99, f.changes);
}

int measure(const char *self, Scenario scenario, const char *name, int seconds, int rounds, const Options &options)
{
    av_log_set_level(AV_LOG_QUIET);
    const char *display = getenv("DISPLAY");
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy || !display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const int width = DisplayWidth(dpy, 0), height = DisplayHeight(dpy, 0);
    // The X server serves both contenders' grabs and the painter: it runs where they do.
    const pid_t xServer = xServerOf(dpy);
    if (!options.child.cores.empty() && !(xServer > 0 && pinProcess(xServer, options.child.cores)))
        std::fprintf(stderr, "the X server (process %d) could not be put on the contenders' cores\n", int(xServer));
    XCloseDisplay(dpy);
    int outW = 0, outH = 0;
    video_target_size(width, height, width, height, &outW, &outH);
    // Our encoder takes a thread for every core it may run on; ffmpeg's is given as many.
    int threads = int(options.child.cores.size());
    if (threads == 0) {
        cpu_set_t set;
        threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : av_cpu_count();
    }
    std::string coreList;
    for (int core : options.child.cores)
        coreList += (coreList.empty() ? "" : ",") + std::to_string(core);

    ScenarioPainter painter(scenario, options.child.cores);
    std::atomic<bool> stop{false};
    std::thread paint([&] { painter.run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto finish = [&](int code) {
        stop.store(true);
        paint.join();
        return code;
    };

    std::printf("\n== %s: screen %dx%d encoded at %dx%d, rate cap %d fps for both, %d s a run, %d rounds, "
                "contenders on %s (%d encoder threads each), X server on cores %s, painter on cores %s; "
                "load average %.2f ==\n",
                name, width, height, outW, outH, options.fps, seconds, rounds,
                coreList.empty() ? "any core" : ("cores " + coreList).c_str(), threads, coresOf(xServer).c_str(),
                coresOf(painter.thread()).c_str(),
                [] { double l[1] = {0}; return getloadavg(l, 1) == 1 ? l[0] : 0.0; }());
    std::printf("%-6s %-8s %8s %8s %10s %10s %10s %8s\n", "round", "who", "fps", "Mbit/s", "CPU s/fr", "median ms",
                "p99 ms", "changes");
    std::vector<double> fpsRatios, cpuRatios, medianRatios, p99Ratios, ourBits, theirBits;
    for (int round = 1; round <= rounds; ++round) {
        Figures a, b;
        double ourCpu = 0, ffCpu = 0;
        std::string ourLog, ffLog;
        const auto runOurs = [&] {
            PacketReader ourSocket;
            if (!ourSocket.listen()) {
                std::fprintf(stderr, "cannot listen on 51030\n");
                return false;
            }
            std::vector<StreamPacket> ours;
            if (!runContender("the pipeline", {self, "pipeline", std::to_string(seconds), std::to_string(options.fps)},
                              ourSocket, [&] { readOurs(ourSocket, ours); }, &ourCpu, &ourLog, options.child))
                return false;
            a = analyse(ours, false, ourCpu, width, painter);
            return true;
        };
        const auto runFfmpeg = [&] {
            OneConnection ffSocket;
            if (!ffSocket.listen(kFfmpegPort)) {
                std::fprintf(stderr, "cannot listen on %d\n", kFfmpegPort);
                return false;
            }
            std::vector<StreamPacket> theirs;
            if (!runContender("ffmpeg", ffmpegArgs(display, width, height, seconds, options.fps, threads), ffSocket,
                              [&] { readFlv(ffSocket, theirs); }, &ffCpu, &ffLog, options.child))
                return false;
            b = analyse(theirs, true, ffCpu, width, painter);
            return true;
        };
        // Whoever runs second meets a machine warmed (or loaded) by the first: take turns.
        const bool oursFirst = round % 2 == 1;
        if (!(oursFirst ? runOurs() && runFfmpeg() : runFfmpeg() && runOurs()))
            return finish(1);

        std::printf("%-6d (%s first)\n", round, oursFirst ? "ours" : "ffmpeg");
        printFigures(round, "ours", a);
        printFigures(round, "ffmpeg", b);
        std::printf("%-6d %-8s %8.2f %8.2f %10.2f %10.2f %10.2f\n", round, "ratio", ratio(a.fps, b.fps),
                    ratio(a.megabits, b.megabits), ratio(a.cpuPerFrame, b.cpuPerFrame), ratio(a.median, b.median),
                    ratio(a.p99, b.p99));
        // Ours over ffmpeg in CPU seconds per second too: what "a tenth of ffmpeg's CPU" means when
        // little changes and neither sends every interval.
        std::printf("%-6d %-8s %8s %8s %10.2f  (CPU seconds a second, ours / ffmpeg)\n", round, "", "", "",
                    ratio(ourCpu, ffCpu));
        const size_t line = ourLog.find("pipeline: ");
        if (line != std::string::npos)
            std::printf("       last statistics line: %s", ourLog.substr(line + 10, ourLog.find('\n', line) - line - 9).c_str());
        std::fflush(stdout);
        fpsRatios.push_back(ratio(a.fps, b.fps));
        cpuRatios.push_back(ratio(a.cpuPerFrame, b.cpuPerFrame));
        medianRatios.push_back(ratio(a.median, b.median));
        p99Ratios.push_back(ratio(a.p99, b.p99));
        ourBits.push_back(a.megabits);
        theirBits.push_back(b.megabits);
    }
    std::printf("%s at %d fps, ours / ffmpeg, median of %d rounds: frame rate %.2f, CPU per frame %.2f, "
                "latency median %.2f, latency p99 %.2f; bit rate %.2f / %.2f Mbit/s\n",
                name, options.fps, rounds, percentile(fpsRatios, 0.5), percentile(cpuRatios, 0.5),
                percentile(medianRatios, 0.5), percentile(p99Ratios, 0.5), percentile(ourBits, 0.5),
                percentile(theirBits, 0.5));
    return finish(0);
}

// "0-3,6" as taskset reads it; empty on a malformed list.
std::vector<int> parseCores(const std::string &list)
{
    std::vector<int> cores;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(at, end - at);
        const size_t dash = item.find('-');
        char *rest = nullptr;
        const long first = std::strtol(item.c_str(), &rest, 10);
        long last = first;
        if (dash != std::string::npos)
            last = std::strtol(item.c_str() + dash + 1, &rest, 10);
        if (item.empty() || *rest != '\0' || first < 0 || last < first || last >= CPU_SETSIZE)
            return {};
        for (long c = first; c <= last; ++c)
            cores.push_back(int(c));
        at = end + 1;
    }
    return cores;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "pipeline") == 0)
        return pipelineChild(argc, argv, std::atoi(argv[2]), std::atoi(argv[3]));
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
        Options options;
        for (int i = 5; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--cores" && i + 1 < argc) {
                options.child.cores = parseCores(argv[++i]);
                if (options.child.cores.empty()) {
                    std::fprintf(stderr, "not a list of cores: %s\n", argv[i]);
                    return 2;
                }
            } else if (option == "--fps" && i + 1 < argc) {
                options.fps = std::atoi(argv[++i]);
                if (options.fps < 1)
                    return 2;
            } else {
                std::fprintf(stderr, "unknown option %s\n", argv[i]);
                return 2;
            }
        }
        // Long enough for a loaded machine; a contender that hangs past it is killed.
        options.child.timeoutSeconds = std::atoi(argv[3]) + 60;
        return measure(argv[0], scenario, argv[2], std::atoi(argv[3]), std::atoi(argv[4]), options);
    }
    std::fprintf(stderr, "usage: %s measure motion|small|scaled SECONDS ROUNDS [--cores LIST] [--fps N]\n", argv[0]);
    return 2;
}
