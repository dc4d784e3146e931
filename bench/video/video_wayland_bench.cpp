// The whole video pipeline on the Wayland backend: moving content and the
// marker painted at 1920x1080 into a PipeWire video node the way a compositor's
// screen cast delivers it (with the painted areas as damage metadata), read by
// the Wayland duplication backend, encoded and sent to a local reader. The
// portal's consent step is left out (there is no user to ask); everything after
// the PipeWire remote is the program's own path. Prints frames per second, CPU
// seconds per frame and how long a screen change takes to leave the socket.
//
//   video_wayland_bench measure SECONDS [SCENARIO]  paints, reads, runs the pipeline
//       SCENARIO: motion (the default: the whole screen scrolls, as video_bench's motion
//       on X11), box (a quarter-screen box wanders, about 240 changes a second)
//   video_wayland_bench pipeline SECONDS NODE       (child) streams node NODE to 127.0.0.1
#include "streambench.h"

#include "pipewire_source.h"
#include "platform/linux/pipewire_stream.h"
#include "platform/linux/stream_outputs.h"

extern "C" {
#include <libavutil/log.h>
}

#include <condition_variable>

namespace {

using namespace streambench;
using platform::wayland::PipeWireStream;

constexpr int kWidth = 1920, kHeight = 1080;

// The X11 painter's content, drawn into memory and sent as a PipeWire video source.
class StreamPainter
{
public:
    explicit StreamPainter(bool motion) : m_motion(motion) {}

    bool start()
    {
        if (!m_source.start())
            return false;
        if (m_motion) {
            // video_bench's texture: busy but compressible, wider than the screen so that it can scroll.
            m_texture.resize(size_t(kWidth + kSpan) * kHeight);
            uint32_t seed = 12345;
            for (int y = 0; y < kHeight; y += 16)
                for (int x = 0; x < kWidth + kSpan; x += 32) {
                    seed = seed * 1103515245u + 12345u;
                    const uint32_t base = uint32_t(((x * 7 + y * 3) & 0xff) << 16 | ((x + y) & 0xff) << 8 | (y & 0xff));
                    const uint32_t colour = (seed >> 8) % 4 == 0 ? (seed & 0xffffff) : base;
                    for (int row = y; row < y + 16 && row < kHeight; ++row)
                        std::fill_n(m_texture.data() + size_t(row) * (kWidth + kSpan) + x, 32, colour);
                }
            m_source.paint([&](uint32_t *pixels) { scrollTo(pixels, 0); });
            return true;
        }
        m_source.paint([](uint32_t *pixels) {
            for (int y = 0; y < kHeight; y += 32)
                for (int x = 0; x < kWidth; x += 64)
                    fill(pixels, x, y, 64, 32,
                         uint32_t(((x * 7 + y * 3) & 0xff) << 16 | ((x + y) & 0xff) << 8 | (y & 0xff)));
        });
        return true;
    }

    uint32_t node() { return m_source.node(); }

    // Paints as the X11 painter does; each change is sent at once.
    void run(std::atomic<bool> &stop)
    {
        if (m_motion)
            runMotion(stop);
        else
            runBox(stop);
    }

    // The whole screen scrolls sideways, as fast as video_bench's X server paints it.
    void runMotion(std::atomic<bool> &stop)
    {
        unsigned marker = 0;
        int step = 0;
        while (!stop.load()) {
            ++step;
            ++marker;
            const unsigned value = marker & ((1u << kMarkerBits) - 1);
            m_source.paint([&](uint32_t *pixels) {
                scrollTo(pixels, (step * 8) % kSpan);
                drawMarker(pixels, value);
            });
            {
                std::lock_guard<std::mutex> lock(mutex);
                painted.push_back({value, secondsNow()});
            }
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
        }
    }

    // A quarter-screen box wanders, about 240 changes a second.
    void runBox(std::atomic<bool> &stop)
    {
        int boxX = 0, boxY = kMarkerBlock * 2;
        const int boxW = kWidth / 4, boxH = kHeight / 4;
        unsigned marker = 0;
        while (!stop.load()) {
            const int oldX = boxX, oldY = boxY;
            boxX = (boxX + 13) % (kWidth - boxW);
            boxY = kMarkerBlock * 2 + (boxY + 7) % (kHeight - boxH - kMarkerBlock * 2);
            const uint32_t colour = (marker * 2654435761u) & 0xffffff;
            ++marker;
            const unsigned value = marker & ((1u << kMarkerBits) - 1);
            m_source.paintAreas(
                [&](uint32_t *pixels) {
                    fill(pixels, oldX, oldY, boxW, boxH, 0x202020);
                    fill(pixels, boxX, boxY, boxW, boxH, colour);
                    drawMarker(pixels, value);
                },
                {{oldX, oldY, boxW, boxH}, {boxX, boxY, boxW, boxH}, {0, 0, kMarkerBits * kMarkerBlock, kMarkerBlock}});
            {
                std::lock_guard<std::mutex> lock(mutex);
                painted.push_back({value, secondsNow()});
            }
            std::this_thread::sleep_for(std::chrono::microseconds(4000));
        }
    }

    void stop() { m_source.stop(); }

    double paintedAt(unsigned value, double before)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = painted.rbegin(); it != painted.rend(); ++it)
            if (it->first == value && it->second <= before)
                return it->second;
        return 0;
    }

    std::mutex mutex;
    std::vector<std::pair<unsigned, double>> painted;

private:
    static constexpr int kSpan = 512;

    static void fill(uint32_t *pixels, int x0, int y0, int w, int h, uint32_t rgb)
    {
        for (int y = y0; y < y0 + h && y < kHeight; ++y)
            std::fill_n(pixels + long(y) * kWidth + x0, std::min(w, kWidth - x0), rgb);
    }

    static void drawMarker(uint32_t *pixels, unsigned value)
    {
        for (int bit = 0; bit < kMarkerBits; ++bit)
            fill(pixels, bit * kMarkerBlock, 0, kMarkerBlock, kMarkerBlock, (value >> bit) & 1 ? 0xffffff : 0);
    }

    void scrollTo(uint32_t *pixels, int offset)
    {
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(pixels + size_t(y) * kWidth, m_texture.data() + size_t(y) * (kWidth + kSpan) + offset,
                        size_t(kWidth) * 4);
    }

    const bool m_motion;
    std::vector<uint32_t> m_texture;
    testvideo::PipeWireSource m_source{kWidth, kHeight, 0, true};
};

// The Wayland duplication and screen backends over one stream of a known node
// (what the portal would hand over after the user's consent).
class NodeStream
{
public:
    explicit NodeStream(uint32_t node) : m_node(node) {}
    std::shared_ptr<PipeWireStream> get()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_stream || m_stream->ended()) {
            QString error;
            m_stream = platform::wayland::openPipeWireStream(-1, m_node, 5000, &error);
            if (!m_stream)
                std::fprintf(stderr, "stream: %s\n", qPrintable(error));
        }
        return m_stream;
    }

private:
    uint32_t m_node;
    std::mutex m_lock;
    std::shared_ptr<PipeWireStream> m_stream;
};

class NodeDevice : public platform::DuplDevice
{
public:
    explicit NodeDevice(std::shared_ptr<PipeWireStream> s) : m_stream(std::move(s)) {}
    platform::DuplStatus duplicateOutputs(std::vector<std::unique_ptr<platform::DuplOutput>> &outputs) override
    {
        outputs.push_back(platform::wayland::makeStreamOutput(m_stream));
        return platform::DuplStatus::Ok;
    }

private:
    std::shared_ptr<PipeWireStream> m_stream;
};

class NodeDuplication : public platform::Duplication
{
public:
    explicit NodeDuplication(NodeStream &s) : m_streams(s) {}
    bool usable() override { return true; }
    platform::DuplStatus openDevice(std::unique_ptr<platform::DuplDevice> &device) override
    {
        std::shared_ptr<PipeWireStream> s = m_streams.get();
        if (!s)
            return platform::DuplStatus::Unavailable;
        device = std::make_unique<NodeDevice>(std::move(s));
        return platform::DuplStatus::Ok;
    }

private:
    NodeStream &m_streams;
};

class NodeScreen : public platform::Screen
{
public:
    explicit NodeScreen(NodeStream &s) : m_streams(s) {}
    platform::ScreenRect primaryRect() override
    {
        std::shared_ptr<PipeWireStream> s = m_streams.get();
        const platform::ScreenSize size = s ? s->size() : platform::ScreenSize{};
        return platform::ScreenRect{0, 0, size.width, size.height};
    }

private:
    NodeStream &m_streams;
};

int pipeline(int argc, char **argv, int seconds, uint32_t node)
{
    NodeStream streams(node);
    NodeDuplication duplication(streams);
    NodeScreen screen(streams);
    platform::ScopedBackend<platform::Duplication> useDuplication(&duplication);
    platform::ScopedBackend<platform::Screen> useScreen(&screen);
    return pipelineChild(argc, argv, seconds);
}

int measure(const char *self, int seconds, bool motion)
{
    av_log_set_level(AV_LOG_QUIET);
    pw_init(nullptr, nullptr);
    StreamPainter painter(motion);
    if (!painter.start()) {
        std::fprintf(stderr, "no PipeWire video node could be made\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread paint([&] { painter.run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    Reader reader;
    if (!reader.listen()) {
        std::fprintf(stderr, "cannot listen on 51030\n");
        return 1;
    }
    std::thread read([&] { reader.run(); });
    double cpu = 0;
    std::string log;
    const bool ok = runChild({self, "pipeline", std::to_string(seconds), std::to_string(painter.node())}, &cpu, &log,
                             ChildOptions{{}, seconds + 60});
    reader.giveUp(); // a pipeline that never connected must not leave the reader waiting
    read.join();
    stop.store(true);
    paint.join();
    painter.stop();
    if (!ok)
        std::fprintf(stderr, "pipeline run failed:\n%s\n", log.c_str());

    const StreamFigures ours = decodeFigures(reader.packets, painter);
    std::printf("\n== video pipeline on the Wayland backend (PipeWire) at %dx%d, %s, /Video/fps 120, %d s ==\n",
                kWidth, kHeight, motion ? "whole-screen motion" : "moving box", seconds);
    std::printf("%-44s %10.1f\n", "frames per second", ours.fps);
    std::printf("%-44s %10.2f\n", "bit rate, Mbit/s", ours.megabits);
    std::printf("%-44s %10.4f\n", "CPU seconds per frame", ours.frames ? cpu / ours.frames : 0.0);
    std::printf("%-44s %10.1f\n", "screen change to sent, median ms", percentile(ours.latencies, 0.5));
    std::printf("%-44s %10.1f\n", "screen change to sent, 99th percentile ms", percentile(ours.latencies, 0.99));
    std::printf("%-44s %10zu\n", "changes measured", ours.latencies.size());
    const size_t line = log.find("pipeline: ");
    if (line != std::string::npos)
        std::printf("last statistics line (frames, KB/s, grab/rest ms): %s",
                    log.substr(line + 10, log.find('\n', line) - line - 9).c_str());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "pipeline") == 0)
        return pipeline(argc, argv, std::atoi(argv[2]), uint32_t(std::strtoul(argv[3], nullptr, 10)));
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) {
        const std::string scenario = argc >= 4 ? argv[3] : "motion";
        if (scenario == "motion" || scenario == "box")
            return measure(argv[0], std::atoi(argv[2]), scenario == "motion");
    }
    std::fprintf(stderr, "usage: %s measure SECONDS [motion|box]\n", argv[0]);
    return 2;
}
