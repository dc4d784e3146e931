// The whole video pipeline on the Wayland backend: the same moving content and
// marker as the X11 run (video_bench), painted at 1920x1080 into a PipeWire
// video node the way a compositor's screen cast delivers it, read by the
// Wayland duplication backend, encoded and sent to a local reader. The portal's
// consent step is left out (there is no user to ask); everything after the
// PipeWire remote is the program's own path. Prints frames per second, CPU
// seconds per frame and how long a screen change takes to leave the socket.
//
//   video_wayland_bench measure SECONDS        paints, reads, runs the pipeline
//   video_wayland_bench pipeline SECONDS NODE  (child) streams node NODE to 127.0.0.1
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
    bool start()
    {
        if (!m_source.start())
            return false;
        m_source.paint([](uint32_t *pixels) {
            for (int y = 0; y < kHeight; y += 32)
                for (int x = 0; x < kWidth; x += 64)
                    fill(pixels, x, y, 64, 32,
                         uint32_t(((x * 7 + y * 3) & 0xff) << 16 | ((x + y) & 0xff) << 8 | (y & 0xff)));
        });
        return true;
    }

    uint32_t node() { return m_source.node(); }

    // Paints as the X11 painter does, about 240 changes a second; each change is sent at once.
    void run(std::atomic<bool> &stop)
    {
        int boxX = 0, boxY = kMarkerBlock * 2;
        const int boxW = kWidth / 4, boxH = kHeight / 4;
        unsigned marker = 0;
        while (!stop.load()) {
            unsigned value = 0;
            m_source.paint([&](uint32_t *pixels) {
                fill(pixels, boxX, boxY, boxW, boxH, 0x202020);
                boxX = (boxX + 13) % (kWidth - boxW);
                boxY = kMarkerBlock * 2 + (boxY + 7) % (kHeight - boxH - kMarkerBlock * 2);
                fill(pixels, boxX, boxY, boxW, boxH, (marker * 2654435761u) & 0xffffff);
                ++marker;
                value = marker & ((1u << kMarkerBits) - 1);
                for (int bit = 0; bit < kMarkerBits; ++bit)
                    fill(pixels, bit * kMarkerBlock, 0, kMarkerBlock, kMarkerBlock, (value >> bit) & 1 ? 0xffffff : 0);
            });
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
    static void fill(uint32_t *pixels, int x0, int y0, int w, int h, uint32_t rgb)
    {
        for (int y = y0; y < y0 + h && y < kHeight; ++y)
            std::fill_n(pixels + long(y) * kWidth + x0, std::min(w, kWidth - x0), rgb);
    }

    testvideo::PipeWireSource m_source{kWidth, kHeight};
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

int measure(const char *self, int seconds)
{
    av_log_set_level(AV_LOG_QUIET);
    pw_init(nullptr, nullptr);
    StreamPainter painter;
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
    std::printf("\n== video pipeline on the Wayland backend (PipeWire) at %dx%d, /Video/fps 120, %d s ==\n", kWidth,
                kHeight, seconds);
    std::printf("%-44s %10.1f\n", "frames per second", ours.fps);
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
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0)
        return measure(argv[0], std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s measure SECONDS\n", argv[0]);
    return 2;
}
