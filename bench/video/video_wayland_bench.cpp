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

#include "platform/linux/pipewire_stream.h"
#include "platform/linux/stream_outputs.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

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
        m_picture.assign(size_t(kWidth) * kHeight, 0);
        for (int y = 0; y < kHeight; y += 32)
            for (int x = 0; x < kWidth; x += 64)
                fill(x, y, 64, 32, uint32_t(((x * 7 + y * 3) & 0xff) << 16 | ((x + y) & 0xff) << 8 | (y & 0xff)));
        m_loop = pw_thread_loop_new("painter", nullptr);
        m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
        if (pw_thread_loop_start(m_loop) < 0)
            return false;
        pw_thread_loop_lock(m_loop);
        m_core = pw_context_connect(m_context, nullptr, 0);
        if (!m_core) {
            pw_thread_loop_unlock(m_loop);
            return false;
        }
        m_stream = pw_stream_new(m_core, "bench-screen",
                                 pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                   nullptr));
        static pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
                if (param && id == SPA_PARAM_Format)
                    static_cast<StreamPainter *>(data)->setBuffers();
            };
            e.process = [](void *data) { static_cast<StreamPainter *>(data)->onProcess(); };
            return e;
        }();
        pw_stream_add_listener(m_stream, &m_listener, &events, this);
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle size{kWidth, kHeight};
        spa_fraction rate{0, 1};
        const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
        const int r = pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                        pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(m_loop);
        for (int i = 0; i < 250 && node() == SPA_ID_INVALID; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return r >= 0 && node() != SPA_ID_INVALID;
    }

    uint32_t node()
    {
        pw_thread_loop_lock(m_loop);
        const uint32_t id = pw_stream_get_node_id(m_stream);
        pw_thread_loop_unlock(m_loop);
        return id;
    }

    // Paints as the X11 painter does, about 240 changes a second; each change is sent at once.
    void run(std::atomic<bool> &stop)
    {
        int boxX = 0, boxY = kMarkerBlock * 2;
        const int boxW = kWidth / 4, boxH = kHeight / 4;
        unsigned marker = 0;
        while (!stop.load()) {
            unsigned value;
            {
                std::lock_guard<std::mutex> lock(m_pictureLock);
                fill(boxX, boxY, boxW, boxH, 0x202020);
                boxX = (boxX + 13) % (kWidth - boxW);
                boxY = kMarkerBlock * 2 + (boxY + 7) % (kHeight - boxH - kMarkerBlock * 2);
                fill(boxX, boxY, boxW, boxH, (marker * 2654435761u) & 0xffffff);
                ++marker;
                value = marker & ((1u << kMarkerBits) - 1);
                for (int bit = 0; bit < kMarkerBits; ++bit)
                    fill(bit * kMarkerBlock, 0, kMarkerBlock, kMarkerBlock, (value >> bit) & 1 ? 0xffffff : 0);
            }
            pw_thread_loop_lock(m_loop);
            pw_stream_trigger_process(m_stream);
            pw_thread_loop_unlock(m_loop);
            {
                std::lock_guard<std::mutex> lock(mutex);
                painted.push_back({value, secondsNow()});
            }
            std::this_thread::sleep_for(std::chrono::microseconds(4000));
        }
    }

    void stop()
    {
        pw_thread_loop_stop(m_loop);
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
        pw_core_disconnect(m_core);
        pw_context_destroy(m_context);
        pw_thread_loop_destroy(m_loop);
    }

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
    void fill(int x0, int y0, int w, int h, uint32_t rgb)
    {
        for (int y = y0; y < y0 + h && y < kHeight; ++y)
            std::fill_n(m_picture.begin() + long(y) * kWidth + x0, std::min(w, kWidth - x0), rgb);
    }

    void setBuffers()
    {
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(kWidth * kHeight * 4),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kWidth * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
        pw_stream_update_params(m_stream, params, 1);
    }

    void onProcess()
    {
        pw_buffer *pb = pw_stream_dequeue_buffer(m_stream);
        if (!pb)
            return;
        spa_data &d = pb->buffer->datas[0];
        if (d.data) {
            std::lock_guard<std::mutex> lock(m_pictureLock);
            std::memcpy(d.data, m_picture.data(), m_picture.size() * 4);
            d.chunk->offset = 0;
            d.chunk->size = kWidth * kHeight * 4;
            d.chunk->stride = kWidth * 4;
        }
        pw_stream_queue_buffer(m_stream, pb);
    }

    std::mutex m_pictureLock;
    std::vector<uint32_t> m_picture;
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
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
    const bool ok = runChild({self, "pipeline", std::to_string(seconds), std::to_string(painter.node())}, &cpu, &log);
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
