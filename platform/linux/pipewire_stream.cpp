// The PipeWire side of a screen cast: negotiates a 4-byte RGB layout in shared
// memory (a DMA-BUF the compositor insists on is mapped for reading), keeps the
// newest picture that differs from the one before, and follows the cursor
// metadata. Only what changed is read from the compositor's buffers and handed
// on: the damage the compositor reports where it does, else the rows that differ.
// With damage the newest buffer is kept from the compositor and read in place
// by whoever waits for it, so that pictures nobody takes are never copied.
// Without libpipewire in the build every stream fails to open.
#include "platform/linux/pipewire_stream.h"
#include "logging/logger.h"
#include "platform/linux/stream_pixels.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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

// Damage rectangles a compositor may report with one buffer.
constexpr int kMaxDamageRegions = 16;
// Rectangles kept per change; a busier change counts as the rows it spans.
constexpr size_t kMaxChangedRects = 64;
// Changes remembered, so that a reader that skipped a few pictures still copies only those.
constexpr size_t kChangeHistory = 16;

using platform::Rect;

bool contains(const Rect &outer, const Rect &inner)
{
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

// r, cut to a picture of that size.
Rect clipped(Rect r, int width, int height)
{
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, width);
    r.bottom = std::min(r.bottom, height);
    return r;
}

// Adds r, clipped to the picture, to rects (each part is read once per picture taken, so
// one already covered adds nothing); past the limit they all become the band of whole rows
// they span.
void addChanged(std::vector<Rect> &rects, Rect r, int width, int height)
{
    r = clipped(r, width, height);
    if (r.isEmpty())
        return;
    for (const Rect &o : rects)
        if (contains(o, r))
            return;
    rects.erase(std::remove_if(rects.begin(), rects.end(), [&](const Rect &o) { return contains(r, o); }),
                rects.end());
    if (rects.size() < kMaxChangedRects) {
        rects.push_back(r);
        return;
    }
    Rect band{0, r.top, width, r.bottom};
    for (const Rect &o : rects) {
        band.top = std::min(band.top, o.top);
        band.bottom = std::max(band.bottom, o.bottom);
    }
    rects.assign(1, band);
}

// A picture to read from: rows of stride bytes in a stream layout.
struct Pixels
{
    const uint8_t *bits = nullptr;
    size_t stride = 0;
    StreamPixels layout = StreamPixels::unknown;
};

// Reads the rectangles of the picture into BGRA rows of width * 4 bytes.
void readRects(const Pixels &from, uint8_t *to, int width, const std::vector<Rect> &rects)
{
    const size_t pitch = size_t(width) * 4;
    for (const Rect &r : rects) {
        if (r.left == 0 && r.right == width && from.layout == StreamPixels::bgra && from.stride == pitch) {
            std::memcpy(to + size_t(r.top) * pitch, from.bits + size_t(r.top) * pitch, size_t(r.height()) * pitch);
            continue;
        }
        for (int y = r.top; y < r.bottom; ++y)
            toBgraRow(from.layout, from.bits + size_t(y) * from.stride + size_t(r.left) * 4,
                      to + size_t(y) * pitch + size_t(r.left) * 4, r.width());
    }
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
        // The stream frees its buffers itself, the kept one too.
        if (m_heldMap)
            munmap(m_heldMap, m_heldMapSize);
        m_held = nullptr;
        m_heldMap = nullptr;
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
        // The frame's own picture and what changed since, or all of it; straight from the
        // compositor's buffer where one is kept.
        const int w = m_frame.width, h = m_frame.height;
        std::vector<Rect> changed;
        const bool known = frame.width == w && frame.height == h && frame.bgra.size() == size_t(w) * h * 4 &&
                           changesSince(frame.sequence, changed);
        const Pixels current = m_frameCurrent
                                   ? Pixels{m_frame.bgra.data(), size_t(w) * 4, StreamPixels::bgra}
                                   : Pixels{m_heldBits, m_heldStride, m_layout};
        if (known) {
            for (const Rect &r : frame.written)
                addChanged(changed, r, w, h);
            readRects(current, frame.bgra.data(), w, changed);
        } else {
            frame.bgra.resize(size_t(w) * h * 4);
            readRects(current, frame.bgra.data(), w, {Rect{0, 0, w, h}});
        }
        frame.written.clear();
        frame.changesKnown = known;
        frame.changedRects = std::move(changed);
        frame.width = m_frame.width;
        frame.height = m_frame.height;
        frame.sequence = m_frame.sequence;
        frame.pointerVisible = m_frame.pointerVisible;
        frame.cursor = m_frame.cursor;
        return Result::ok;
    }

private:
    // One new picture (or pointer) and what of the picture it changed.
    struct Change
    {
        uint64_t sequence = 0;
        bool whole = false;
        std::vector<Rect> rects; // empty and not whole: the pointer only
    };

    // Called with m_mutex held: what changed from the picture of that sequence to the
    // current one; false where it is not known.
    bool changesSince(uint64_t sequence, std::vector<Rect> &rects) const
    {
        if (sequence == 0 || sequence > m_frame.sequence)
            return false;
        if (sequence == m_frame.sequence)
            return true;
        if (m_changes.empty() || m_changes.front().sequence > sequence + 1 ||
            m_changes.back().sequence != m_frame.sequence)
            return false;
        for (const Change &c : m_changes) {
            if (c.sequence <= sequence)
                continue;
            if (c.whole)
                return false;
            for (const Rect &r : c.rects)
                addChanged(rects, r, m_frame.width, m_frame.height);
        }
        return true;
    }

    // Called with m_mutex held, once the sequence has grown.
    void record(Change change)
    {
        change.sequence = m_frame.sequence;
        if (change.whole)
            m_changes.clear();
        m_changes.push_back(std::move(change));
        while (m_changes.size() > kChangeHistory)
            m_changes.pop_front();
    }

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
        events.remove_buffer = [](void *data, pw_buffer *buffer) {
            static_cast<PwStream *>(data)->onRemoveBuffer(buffer);
        };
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
                m_frameCurrent = true;
                m_changes.clear();
            }
        }
        QLOG_INFO() << "screen cast stream" << m_width << "x" << m_height << "format" << info.format;

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const int stride = m_width * 4;
        const spa_pod *params[4];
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
        params[3] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kMaxDamageRegions), int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region) * kMaxDamageRegions))));
        pw_stream_update_params(m_stream, params, 4);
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

    // Adds the buffer's damage to damage; false when the buffer tells none.
    static bool readDamage(spa_buffer *buf, std::vector<Rect> &damage)
    {
        spa_meta *meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
        if (!meta || meta->size < sizeof(spa_meta_region))
            return false;
        bool any = false;
        spa_meta_region *region = nullptr;
        spa_meta_for_each(region, meta)
        {
            if (!spa_meta_region_is_valid(region))
                break;
            const spa_region &r = region->region;
            damage.push_back({r.position.x, r.position.y, int(r.position.x + int64_t(r.size.width)),
                              int(r.position.y + int64_t(r.size.height))});
            any = true;
        }
        return any;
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
        // A picture given up for a newer one still changed what the newer one is read against.
        pw_buffer *waiting[16];
        size_t count = 0;
        pw_buffer *pb = nullptr;
        std::vector<Rect> damage;
        bool damageKnown = true;
        while (pw_buffer *next = pw_stream_dequeue_buffer(m_stream)) {
            readCursor(next->buffer);
            if (hasPicture(next->buffer)) {
                damageKnown = readDamage(next->buffer, damage) && damageKnown;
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
        const int32_t stride = d.chunk->stride > 0 ? d.chunk->stride : m_width * 4;
        if (!bits || offset >= d.maxsize || !holdsPicture(stride, d.maxsize - offset)) {
            m_missedDamage = true;
            takePointerOnly();
        } else if (damageKnown && !m_missedDamage && hold(pb, bits + offset, stride, mapped, mappedSize, damage)) {
            return; // the buffer stays ours until a newer one comes
        } else {
            takePicture(bits + offset, stride, damageKnown ? &damage : nullptr);
        }
        if (mapped)
            munmap(mapped, mappedSize);
        pw_stream_queue_buffer(m_stream, pb);
    }

    // Whether rows of that stride in that many bytes hold the negotiated picture.
    bool holdsPicture(int32_t stride, size_t available)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return stride >= m_width * 4 && m_height > 0 &&
               size_t(stride) * (m_height - 1) + size_t(m_width) * 4 <= available;
    }

    // Keeps the buffer as the current picture, its damage what changed, and gives the one
    // kept before back; false (nothing kept) while there is no picture of this size to
    // change yet.
    bool hold(pw_buffer *pb, const uint8_t *bits, int32_t stride, void *mapped, size_t mappedSize,
              const std::vector<Rect> &damage)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int w = m_width, h = m_height;
        if (m_frame.sequence == 0 || m_frame.width != w || m_frame.height != h)
            return false;
        releaseHeld();
        m_held = pb;
        m_heldBits = bits;
        m_heldStride = size_t(stride);
        m_heldMap = mapped;
        m_heldMapSize = mappedSize;
        m_frameCurrent = false;
        Change change;
        for (const Rect &r : damage)
            addChanged(change.rects, r, w, h);
        const bool pointerChanged = updatePointer();
        if (change.rects.empty() && !pointerChanged)
            return true;
        ++m_frame.sequence;
        record(std::move(change));
        m_changed.notify_all();
        return true;
    }

    // Called with m_mutex held, on the PipeWire thread: the kept buffer goes back to the compositor.
    void releaseHeld()
    {
        if (!m_held)
            return;
        if (m_heldMap)
            munmap(m_heldMap, m_heldMapSize);
        pw_stream_queue_buffer(m_stream, m_held);
        m_held = nullptr;
        m_heldBits = nullptr;
        m_heldMap = nullptr;
    }

    // PipeWire takes its buffers back (a new format, the end): a kept picture is read first.
    void onRemoveBuffer(pw_buffer *buffer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (buffer != m_held)
            return;
        if (!m_frameCurrent && m_frame.width > 0) {
            const int w = m_frame.width, h = m_frame.height;
            m_frame.bgra.resize(size_t(w) * h * 4);
            readRects(Pixels{m_heldBits, m_heldStride, m_layout}, m_frame.bgra.data(), w, {Rect{0, 0, w, h}});
            m_frameCurrent = true;
        }
        if (m_heldMap)
            munmap(m_heldMap, m_heldMapSize);
        m_held = nullptr;
        m_heldBits = nullptr;
        m_heldMap = nullptr;
    }

    void takePointerOnly()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_frame.sequence == 0 || m_frame.width == 0)
            return;
        if (updatePointer()) {
            ++m_frame.sequence;
            record(Change());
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

    // Reads the picture into m_frame: what damage names (null: the compositor told none,
    // so every row is compared), all of it when there is no picture of this size yet.
    // The caller checked that the buffer holds the negotiated picture.
    void takePicture(const uint8_t *bits, int32_t stride, const std::vector<Rect> *damage)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int w = m_width, h = m_height;
        // The damage of a picture that could not be read is in no later buffer's.
        if (m_missedDamage)
            damage = nullptr;
        m_missedDamage = false;
        // A kept buffer is newer than m_frame's picture: this one is read whole.
        const bool current = m_frameCurrent;
        releaseHeld();
        m_frameCurrent = true;
        const size_t pitch = size_t(w) * 4;
        const bool sameSize = current && m_frame.width == w && m_frame.height == h &&
                              m_frame.bgra.size() == pitch * h && m_frame.sequence > 0;
        Change change;
        uint8_t *kept = nullptr;
        if (!sameSize) {
            m_frame.bgra.resize(pitch * h);
            kept = m_frame.bgra.data();
            for (int y = 0; y < h; ++y)
                toBgraRow(m_layout, bits + size_t(y) * stride, kept + size_t(y) * pitch, w);
            change.whole = true;
        } else if (damage) {
            kept = m_frame.bgra.data();
            for (Rect r : *damage) {
                r = clipped(r, w, h);
                if (r.isEmpty())
                    continue;
                for (int y = r.top; y < r.bottom; ++y)
                    toBgraRow(m_layout, bits + size_t(y) * stride + size_t(r.left) * 4,
                              kept + size_t(y) * pitch + size_t(r.left) * 4, r.width());
                addChanged(change.rects, r, w, h);
            }
        } else {
            // Runs of rows that differ from the kept picture, each one band.
            kept = m_frame.bgra.data();
            m_row.resize(pitch);
            int runTop = -1;
            for (int y = 0; y <= h; ++y) {
                bool differs = false;
                if (y < h) {
                    toBgraRow(m_layout, bits + size_t(y) * stride, m_row.data(), w);
                    uint8_t *row = kept + size_t(y) * pitch;
                    differs = std::memcmp(row, m_row.data(), pitch) != 0;
                    if (differs)
                        std::memcpy(row, m_row.data(), pitch);
                }
                if (differs && runTop < 0) {
                    runTop = y;
                } else if (!differs && runTop >= 0) {
                    addChanged(change.rects, Rect{0, runTop, w, y}, w, h);
                    runTop = -1;
                }
            }
        }
        const bool pictureChanged = change.whole || !change.rects.empty();
        const bool pointerChanged = updatePointer();
        if (!pictureChanged && !pointerChanged)
            return; // the desktop sent the same picture again: nothing new for the grabber
        m_frame.width = w;
        m_frame.height = h;
        ++m_frame.sequence;
        record(std::move(change));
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
    std::deque<Change> m_changes; // the last changes, oldest first, up to the current picture
    std::vector<uint8_t> m_row;   // one converted row, compared with the kept one
    bool m_missedDamage = false;  // a picture was left unread: the next one is compared row by row
    // The newest picture while it is kept from the compositor (m_frameCurrent false): read
    // under m_mutex, given back on the PipeWire thread.
    bool m_frameCurrent = true;
    pw_buffer *m_held = nullptr;
    const uint8_t *m_heldBits = nullptr;
    size_t m_heldStride = 0;
    void *m_heldMap = nullptr;
    size_t m_heldMapSize = 0;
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
