// The PipeWire side of a screen cast: negotiates a 4-byte RGB layout in shared
// memory (a DMA-BUF the compositor insists on is mapped for reading), keeps the
// newest picture that differs from the one before, and follows the cursor
// metadata. Without libpipewire in the build every stream fails to open.
#include "platform/linux/pipewire_stream.h"
#include "logging/logger.h"
#include "platform/linux/stream_pixels.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <unistd.h>

#if TELVANO_HAVE_PIPEWIRE
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#endif

namespace platform {
namespace wayland {

const char *toString(PipeWireStream::Result result)
{
    switch (result) {
    case PipeWireStream::Result::ok: return "ok";
    case PipeWireStream::Result::timeout: return "timeout";
    case PipeWireStream::Result::ended: return "ended";
    case PipeWireStream::Result::error: return "error";
    }
    return "?";
}

#if !TELVANO_HAVE_PIPEWIRE

bool pipeWireBuilt() { return false; }

std::unique_ptr<PipeWireStream> openPipeWireStream(int fd, uint32_t, int, QString *error)
{
    if (fd >= 0)
        ::close(fd);
    if (error)
        *error = QStringLiteral("built without PipeWire");
    return nullptr;
}

#else

bool pipeWireBuilt() { return true; }

namespace {

// GNOME's compositor offers cursor metadata only with room for a cursor larger than
// 256 pixels: a range that stops below it leaves the stream without any.
constexpr int kMaxCursorSide = 512;
constexpr size_t cursorMetaSize(int side)
{
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(side) * side * 4;
}

StreamPixels layoutOf(uint32_t format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return StreamPixels::bgrx;
    case SPA_VIDEO_FORMAT_BGRA: return StreamPixels::bgra;
    case SPA_VIDEO_FORMAT_RGBx: return StreamPixels::rgbx;
    case SPA_VIDEO_FORMAT_RGBA: return StreamPixels::rgba;
    case SPA_VIDEO_FORMAT_xRGB: return StreamPixels::xrgb;
    case SPA_VIDEO_FORMAT_ARGB: return StreamPixels::argb;
    case SPA_VIDEO_FORMAT_xBGR: return StreamPixels::xbgr;
    case SPA_VIDEO_FORMAT_ABGR: return StreamPixels::abgr;
    default: return StreamPixels::unknown;
    }
}

class PwStream : public PipeWireStream
{
public:
    ~PwStream() override
    {
        if (m_loop)
            pw_thread_loop_stop(m_loop);
        if (m_stream) {
            spa_hook_remove(&m_listener);
            pw_stream_destroy(m_stream);
        }
        if (m_registry) {
            spa_hook_remove(&m_registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_registry));
        }
        if (m_core) {
            spa_hook_remove(&m_coreListener);
            pw_core_disconnect(m_core);
        }
        if (m_context)
            pw_context_destroy(m_context);
        if (m_loop)
            pw_thread_loop_destroy(m_loop);
    }

    bool open(int fd, uint32_t node, int timeoutMs, QString *error)
    {
        m_loop = pw_thread_loop_new("telvano-cast", nullptr);
        if (!m_loop) {
            ::close(fd);
            *error = QStringLiteral("no PipeWire loop");
            return false;
        }
        m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
        if (!m_context) {
            ::close(fd);
            *error = QStringLiteral("no PipeWire context");
            return false;
        }
        if (pw_thread_loop_start(m_loop) < 0) {
            ::close(fd);
            *error = QStringLiteral("PipeWire loop did not start");
            return false;
        }
        pw_thread_loop_lock(m_loop);
        // The core owns the descriptor from here on, also when connecting fails.
        m_core = fd >= 0 ? pw_context_connect_fd(m_context, fd, nullptr, 0) : pw_context_connect(m_context, nullptr, 0);
        if (!m_core) {
            pw_thread_loop_unlock(m_loop);
            *error = QStringLiteral("cannot reach PipeWire: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        m_node = node;
        static const pw_core_events coreEvents = makeCoreEvents();
        pw_core_add_listener(m_core, &m_coreListener, &coreEvents, this);
        // The cast ends when its node goes away; the stream itself would only pause.
        m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = makeRegistryEvents();
        if (m_registry)
            pw_registry_add_listener(m_registry, &m_registryListener, &registryEvents, this);
        pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr);
        m_stream = pw_stream_new(m_core, "telvano-screen", props);
        if (!m_stream) {
            pw_thread_loop_unlock(m_loop);
            *error = QStringLiteral("no PipeWire stream");
            return false;
        }
        static const pw_stream_events events = makeEvents();
        pw_stream_add_listener(m_stream, &m_listener, &events, this);

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle sizeDef{1920, 1080}, sizeMin{1, 1}, sizeMax{16384, 16384};
        spa_fraction rateDef{30, 1}, rateMin{0, 1}, rateMax{240, 1};
        const spa_pod *params[1];
        params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                                   SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&sizeDef, &sizeMin, &sizeMax),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rateDef, &rateMin, &rateMax)));
        const int connected =
            pw_stream_connect(m_stream, PW_DIRECTION_INPUT, node,
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(m_loop);
        if (connected < 0) {
            *error = QStringLiteral("cannot connect to node %1").arg(node);
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool sized = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                              [this] { return m_width > 0 || m_ended; });
        if (!sized || m_ended) {
            *error = m_ended ? (m_endReason.isEmpty() ? QStringLiteral("stream ended") : m_endReason)
                             : QStringLiteral("no format within %1 ms").arg(timeoutMs);
            return false;
        }
        return true;
    }

    ScreenSize size() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended)
            return {};
        return ScreenSize{m_width, m_height};
    }

    bool ended() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }

    bool pointer(bool *visible, int *x, int *y) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pointerKnown || m_ended)
            return false;
        *visible = m_frame.pointerVisible;
        *x = m_frame.cursor.x;
        *y = m_frame.cursor.y;
        return true;
    }

    Result waitFrame(uint64_t afterSequence, uint32_t timeoutMs, StreamFrame &frame) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto fresh = [&] { return m_frame.sequence > afterSequence && m_frame.width > 0; };
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_ended || fresh(); });
        if (m_ended)
            return Result::ended;
        if (!fresh())
            return Result::timeout;
        frame.width = m_frame.width;
        frame.height = m_frame.height;
        frame.bgra = m_frame.bgra;
        frame.sequence = m_frame.sequence;
        frame.pointerVisible = m_frame.pointerVisible;
        frame.cursor = m_frame.cursor;
        return Result::ok;
    }

private:
    static pw_core_events makeCoreEvents()
    {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = [](void *data, uint32_t id, int, int res, const char *message) {
            if (id == PW_ID_CORE && res == -EPIPE)
                static_cast<PwStream *>(data)->end(QStringLiteral("PipeWire connection lost: %1").arg(QString::fromUtf8(message ? message : "")));
        };
        return events;
    }

    static pw_registry_events makeRegistryEvents()
    {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global_remove = [](void *data, uint32_t id) {
            auto *self = static_cast<PwStream *>(data);
            if (id == self->m_node)
                self->end(QStringLiteral("the screen-cast node is gone"));
        };
        return events;
    }

    static pw_stream_events makeEvents()
    {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = [](void *data, pw_stream_state, pw_stream_state state, const char *error) {
            static_cast<PwStream *>(data)->onState(state, error);
        };
        events.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
            static_cast<PwStream *>(data)->onParam(id, param);
        };
        events.process = [](void *data) { static_cast<PwStream *>(data)->onProcess(); };
        return events;
    }

    void end(const QString &reason)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_ended)
                m_endReason = reason;
            m_ended = true;
        }
        m_changed.notify_all();
    }

    void onState(pw_stream_state state, const char *error)
    {
        if (state == PW_STREAM_STATE_ERROR) {
            QLOG_WARN() << "screen cast stream failed:" << (error ? error : "");
            end(QString::fromUtf8(error ? error : "stream error"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
            end(QStringLiteral("stream disconnected"));
        }
    }

    void onParam(uint32_t id, const spa_pod *param)
    {
        if (!param || id != SPA_PARAM_Format)
            return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        const StreamPixels layout = layoutOf(info.format);
        if (layout == StreamPixels::unknown || info.size.width == 0 || info.size.height == 0) {
            end(QStringLiteral("unusable stream format %1").arg(info.format));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_layout = layout;
            m_width = int(info.size.width);
            m_height = int(info.size.height);
            // A desktop that changes size renegotiates the same stream: the picture of the
            // old size is no answer to anyone waiting for one of the new size.
            if (m_frame.width != m_width || m_frame.height != m_height) {
                m_frame.bgra.clear();
                m_frame.width = m_frame.height = 0;
            }
        }
        QLOG_INFO() << "screen cast stream" << m_width << "x" << m_height << "format" << info.format;

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const int stride = m_width * 4;
        const spa_pod *params[3];
        params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * m_height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf))));
        params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[2] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64)), int(cursorMetaSize(1)), int(cursorMetaSize(kMaxCursorSide)))));
        pw_stream_update_params(m_stream, params, 3);
        m_changed.notify_all();
    }

    void readCursor(spa_buffer *buf)
    {
        spa_meta *meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
        if (!meta || meta->size < sizeof(spa_meta_cursor))
            return;
        auto *cursor = static_cast<spa_meta_cursor *>(meta->data);
        if (!spa_meta_cursor_is_valid(cursor))
            return;
        m_cursorPos = {cursor->position.x, cursor->position.y};
        m_cursorKnown = true;
        if (cursor->bitmap_offset < sizeof(spa_meta_cursor) ||
            size_t(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) > meta->size)
            return;
        auto *bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
        if (bitmap->format == 0)
            return; // no new shape: the last one stays
        m_cursorHot = {cursor->hotspot.x, cursor->hotspot.y};
        if (bitmap->offset < sizeof(spa_meta_bitmap) || bitmap->size.width == 0 || bitmap->size.height == 0) {
            m_cursorShape = CursorImage(); // an invisible cursor
            return;
        }
        const int w = int(bitmap->size.width), h = int(bitmap->size.height);
        if (size_t(cursor->bitmap_offset) + bitmap->offset > meta->size)
            return;
        const size_t room = meta->size - cursor->bitmap_offset - bitmap->offset;
        if (w > kMaxCursorSide || h > kMaxCursorSide || bitmap->stride < w * 4 ||
            size_t(bitmap->stride) * h > room)
            return;
        CursorImage shape;
        if (cursorFromBitmap(layoutOf(bitmap->format), SPA_PTROFF(bitmap, bitmap->offset, const uint8_t), w, h,
                             bitmap->stride, shape))
            m_cursorShape = std::move(shape);
    }

    static bool hasPicture(const spa_buffer *buf)
    {
        if (buf->n_datas < 1)
            return false;
        const spa_data &d = buf->datas[0];
        return d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
               (d.data || (d.type == SPA_DATA_DmaBuf && d.fd >= 0));
    }

    void onProcess()
    {
        // Every waiting buffer tells where the pointer went, in order; the picture is the
        // newest one that has one (a later buffer may carry the pointer only).
        pw_buffer *waiting[16];
        size_t count = 0;
        pw_buffer *pb = nullptr;
        while (pw_buffer *next = pw_stream_dequeue_buffer(m_stream)) {
            readCursor(next->buffer);
            if (hasPicture(next->buffer)) {
                if (pb)
                    pw_stream_queue_buffer(m_stream, pb);
                pb = next;
            } else if (count < sizeof(waiting) / sizeof(waiting[0])) {
                waiting[count++] = next;
            } else {
                pw_stream_queue_buffer(m_stream, next);
            }
        }
        for (size_t i = 0; i < count; ++i)
            pw_stream_queue_buffer(m_stream, waiting[i]);
        if (!pb) {
            if (count > 0)
                takePointerOnly();
            return;
        }
        spa_buffer *buf = pb->buffer;
        spa_data &d = buf->datas[0];
        const uint8_t *bits = static_cast<const uint8_t *>(d.data);
        void *mapped = nullptr;
        size_t mappedSize = 0;
        if (!bits && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
            mappedSize = size_t(d.maxsize + d.mapoffset);
            mapped = mmap(nullptr, mappedSize, PROT_READ, MAP_SHARED, int(d.fd), 0);
            if (mapped == MAP_FAILED)
                mapped = nullptr;
            else
                bits = static_cast<const uint8_t *>(mapped) + d.mapoffset;
        }
        // hasPicture() vouched for the chunk: present, not empty, not corrupted.
        const uint32_t offset = d.chunk->offset;
        if (bits && offset < d.maxsize)
            takePicture(bits + offset, d.chunk->stride, d.maxsize - offset);
        else
            takePointerOnly();
        if (mapped)
            munmap(mapped, mappedSize);
        pw_stream_queue_buffer(m_stream, pb);
    }

    void takePointerOnly()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_frame.sequence == 0 || m_frame.width == 0)
            return;
        if (updatePointer()) {
            ++m_frame.sequence;
            m_changed.notify_all();
        }
    }

    // Called with m_mutex held; true when the pointer moved or changed.
    bool updatePointer()
    {
        m_pointerKnown = m_cursorKnown;
        const bool visible = m_cursorKnown && !m_cursorShape.pixels.empty();
        const int x = m_cursorPos.x, y = m_cursorPos.y;
        const bool changed = visible != m_frame.pointerVisible || (visible && (x != m_frame.cursor.x ||
                             y != m_frame.cursor.y || m_cursorShape.pixels != m_frame.cursor.pixels));
        m_frame.pointerVisible = visible;
        if (visible) {
            m_frame.cursor.pixels = m_cursorShape.pixels;
            m_frame.cursor.width = m_cursorShape.width;
            m_frame.cursor.height = m_cursorShape.height;
            m_frame.cursor.hotX = m_cursorHot.x;
            m_frame.cursor.hotY = m_cursorHot.y;
            m_frame.cursor.x = x;
            m_frame.cursor.y = y;
        }
        return changed;
    }

    void takePicture(const uint8_t *bits, int32_t stride, size_t available)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int w = m_width, h = m_height;
        if (stride <= 0)
            stride = w * 4;
        if (stride < w * 4 || size_t(stride) * (h - 1) + size_t(w) * 4 > available)
            return; // a buffer that does not hold the negotiated picture
        m_scratch.resize(size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            toBgraRow(m_layout, bits + size_t(y) * stride, m_scratch.data() + size_t(y) * w * 4, w);
        const bool sameSize = m_frame.width == w && m_frame.height == h;
        const bool samePicture = sameSize && m_frame.bgra == m_scratch;
        const bool pointerChanged = updatePointer();
        if (samePicture && !pointerChanged && m_frame.sequence > 0)
            return; // the desktop sent the same picture again: nothing new for the grabber
        if (!samePicture)
            m_frame.bgra.swap(m_scratch);
        m_frame.width = w;
        m_frame.height = h;
        ++m_frame.sequence;
        m_changed.notify_all();
    }

    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    spa_hook m_coreListener{};
    pw_registry *m_registry = nullptr;
    spa_hook m_registryListener{};
    uint32_t m_node = SPA_ID_INVALID;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_width = 0, m_height = 0;
    StreamPixels m_layout = StreamPixels::unknown;
    bool m_ended = false;
    QString m_endReason;
    StreamFrame m_frame;
    bool m_pointerKnown = false;
    std::vector<uint8_t> m_scratch;
    // Touched on the PipeWire thread only.
    spa_point m_cursorPos{0, 0};
    spa_point m_cursorHot{0, 0};
    bool m_cursorKnown = false;
    CursorImage m_cursorShape;
};

} // namespace

std::unique_ptr<PipeWireStream> openPipeWireStream(int fd, uint32_t node, int timeoutMs, QString *error)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    QString reason;
    auto stream = std::make_unique<PwStream>();
    if (!stream->open(fd, node, timeoutMs, &reason)) {
        if (error)
            *error = reason;
        return nullptr;
    }
    return stream;
}

#endif

} // namespace wayland
} // namespace platform
