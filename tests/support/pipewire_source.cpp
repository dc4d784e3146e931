/*
 * Offers a picture held in memory as a PipeWire video stream and pushes it out when a caller
 * paints. Painting changes the picture on the caller's thread, numbers the paint and triggers the
 * graph until that number has gone out. The process callback copies picture, damage and pointer
 * into a stream buffer and wakes the waiting caller. While the loop runs, the stream is used under
 * the loop's lock and the picture and counters under m_lock; a caller releases one before taking
 * the other.
 */
#include "pipewire_source.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace testvideo {

namespace {
constexpr int kDamageRegions = 16;
}

PipeWireSource::PipeWireSource(int width, int height, int cursorSide, bool damage)
    : m_width(width), m_height(height), m_cursorSide(cursorSide), m_damage(damage),
      m_picture(size_t(width) * height, 0)
{
}

PipeWireSource::~PipeWireSource() { stop(); }

// Both headers plus four bytes a pixel: a side of 24 adds 2304 bytes to the headers. onParam asks
// for this size and onProcess looks the metadata up with it, so the two must agree.
size_t PipeWireSource::cursorMetaSize() const
{
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(m_cursorSide) * m_cursorSide * 4;
}

bool PipeWireSource::start(int timeoutMs)
{
    pw_init(nullptr, nullptr);
    m_loop = pw_thread_loop_new("test-source", nullptr);
    m_context = m_loop ? pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0) : nullptr;
    // A failure from here on leaves what was already made in the members, for stop() to free.
    if (!m_context || pw_thread_loop_start(m_loop) < 0)
        return false;
    pw_thread_loop_lock(m_loop);
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
        pw_thread_loop_unlock(m_loop);
        return false;
    }
    m_stream = pw_stream_new(m_core, "test-screen",
                             pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                               PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
    // The listener keeps a pointer to this table, so it has to outlive the call.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
            static_cast<PipeWireSource *>(data)->onParam(id, param);
        };
        e.process = [](void *data) { static_cast<PipeWireSource *>(data)->onProcess(); };
        return e;
    }();
    pw_stream_add_listener(m_stream, &m_listener, &events, this);
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle size{uint32_t(m_width), uint32_t(m_height)};
    // No rate of its own: a picture goes out whenever one is painted.
    spa_fraction rate{0, 1};
    const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)))};
    // As a driver the stream starts graph cycles itself, which the triggers rely on; mapped
    // buffers give onProcess memory to write to. params points into the local buffer, which must
    // live until this call.
    const int r = pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(m_loop);
    if (r < 0)
        return false;
    // The node id arrives through the loop thread, so it is polled every 20 ms with the loop lock
    // released.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (node() == SPA_ID_INVALID && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return node() != SPA_ID_INVALID;
}

uint32_t PipeWireSource::node()
{
    if (!m_stream)
        return SPA_ID_INVALID;
    pw_thread_loop_lock(m_loop);
    const uint32_t id = pw_stream_get_node_id(m_stream);
    pw_thread_loop_unlock(m_loop);
    return id;
}

void PipeWireSource::stop()
{
    if (!m_loop)
        return;
    // The thread stops first, so that no callback runs during the teardown; the caller must not
    // hold the loop lock. The rest goes in reverse order of creation, since the stream needs the
    // core, the core the context and the context the loop.
    pw_thread_loop_stop(m_loop);
    if (m_stream) {
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
    }
    if (m_core)
        pw_core_disconnect(m_core);
    if (m_context)
        pw_context_destroy(m_context);
    pw_thread_loop_destroy(m_loop);
    m_loop = nullptr;
    m_context = nullptr;
    m_stream = nullptr;
    m_core = nullptr;
}

void PipeWireSource::paint(const std::function<void(uint32_t *pixels)> &draw, SourcePointer pointer)
{
    paintAreas(draw, {SourceArea{0, 0, m_width, m_height}}, pointer);
}

void PipeWireSource::paintAreas(const std::function<void(uint32_t *pixels)> &draw,
                                const std::vector<SourceArea> &areas, SourcePointer pointer)
{
    uint64_t paint = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // draw runs with m_lock held, so it must not paint or flush this source itself: the mutex
        // is not recursive.
        draw(m_picture.data());
        m_pointer = pointer;
        for (const SourceArea &a : areas) {
            if (a.width <= 0 || a.height <= 0)
                continue;
            // With 16 areas waiting, a seventeenth is not stored; the whole picture is reported
            // instead, which covers it.
            if (m_painted.size() >= kDamageRegions)
                m_paintedAll = true;
            else
                m_painted.push_back(a);
        }
        paint = ++m_paints;
    }
    // After a timeout the paint stays pending with its areas, and a later trigger can send it
    // together with newer ones.
    if (sendUntil(paint, 200))
        passOn();
}

bool PipeWireSource::flush(int timeoutMs)
{
    uint64_t paint = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        paint = m_paints;
    }
    if (!sendUntil(paint, timeoutMs))
        return false;
    passOn();
    return true;
}

void PipeWireSource::passOn()
{
    // A reader gets a buffer with the graph's next cycle: one more (with nothing to send)
    // brings the last one to it at once, as a compositor's cast does.
    pw_thread_loop_lock(m_loop);
    pw_stream_trigger_process(m_stream);
    pw_thread_loop_unlock(m_loop);
}

bool PipeWireSource::sendUntil(uint64_t paint, int timeoutMs)
{
    // A trigger while the graph is still busy with the last cycle goes unanswered.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each round checks, triggers and waits up to 20 ms, so 200 ms allows about ten triggers.
    // m_lock is released before the loop lock is taken: the loop thread holds its own lock while
    // running callbacks, and onProcess wants m_lock, so holding both here could deadlock.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_sent >= paint)
                return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        pw_thread_loop_lock(m_loop);
        pw_stream_trigger_process(m_stream);
        pw_thread_loop_unlock(m_loop);
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate is tested before sleeping, so a picture that went out between the trigger
        // and this lock is not missed.
        if (m_wentOut.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_sent >= paint; }))
            return true;
    }
}

void PipeWireSource::paint(uint32_t bgrx, SourcePointer pointer)
{
    paint([&](uint32_t *pixels) { std::fill_n(pixels, size_t(m_width) * m_height, bgrx); }, pointer);
}

void PipeWireSource::onParam(uint32_t id, const spa_pod *param)
{
    if (!param || id != SPA_PARAM_Format)
        return;
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod *params[3];
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(m_width * m_height * 4),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(m_width * 4), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    // The buffer description takes the first slot and the optional metadata follows without gaps:
    // with only the cursor wanted, it lands in params[1] and count ends at 2.
    uint32_t count = 1;
    if (m_damage)
        params[count++] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_region) * kDamageRegions))));
    if (m_cursorSide > 0)
        params[count++] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size, SPA_POD_Int(int(cursorMetaSize()))));
    pw_stream_update_params(m_stream, params, count);
}

void PipeWireSource::onProcess()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A trigger asked again for a paint that has gone out already sends nothing.
    if (m_sent >= m_paints && m_paints > 0)
        return;
    // Without a free buffer m_sent stays behind, so sendUntil triggers again.
    pw_buffer *pb = pw_stream_dequeue_buffer(m_stream);
    if (!pb)
        return;
    spa_buffer *buf = pb->buffer;
    spa_data &d = buf->datas[0];
    if (d.data) {
        std::memcpy(d.data, m_picture.data(), m_picture.size() * 4);
        d.chunk->offset = 0;
        d.chunk->size = uint32_t(m_width * m_height * 4);
        d.chunk->stride = m_width * 4;
    }
    writeDamage(buf);
    // Jumps to the newest paint: with 3 and 4 both pending, one picture ends the wait for either.
    // Woken callers still need m_lock, so they go on only after the buffer is queued below.
    m_sent = m_paints;
    m_wentOut.notify_all();
    auto *c = m_cursorSide > 0
                  ? static_cast<spa_meta_cursor *>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, cursorMetaSize()))
                  : nullptr;
    if (c) {
        c->id = 1;
        c->position = {m_pointer.x, m_pointer.y};
        c->hotspot = {1, 2};
        // This offset counts from the cursor header, the bitmap's own offset from the bitmap
        // header.
        c->bitmap_offset = sizeof(spa_meta_cursor);
        auto *bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
        bitmap->format = SPA_VIDEO_FORMAT_BGRA;
        bitmap->size = {uint32_t(m_cursorSide), uint32_t(m_cursorSide)};
        bitmap->stride = m_cursorSide * 4;
        // A bitmap without image data is a hidden pointer.
        bitmap->offset = m_pointer.visible ? sizeof(spa_meta_bitmap) : 0;
        auto *shape = SPA_PTROFF(bitmap, sizeof(spa_meta_bitmap), uint8_t);
        const uint8_t red[4] = {0, 0, 0xff, 0xff};
        for (int i = 0; m_pointer.visible && i < m_cursorSide * m_cursorSide; ++i)
            std::memcpy(shape + i * 4, red, 4);
    }
    pw_stream_queue_buffer(m_stream, pb);
}

// The regions painted since the last picture, ended by an empty one where there is room.
void PipeWireSource::writeDamage(spa_buffer *buf)
{
    spa_meta *meta = m_damage ? spa_buffer_find_meta(buf, SPA_META_VideoDamage) : nullptr;
    if (!meta)
        return;
    const size_t room = meta->size / sizeof(spa_meta_region);
    auto *regions = static_cast<spa_meta_region *>(meta->data);
    std::vector<SourceArea> areas = m_painted;
    // m_paintedAll starts out true, so the first damage reported is the whole picture. The same
    // happens when the areas do not fit, such as five with room for four, so that no change goes
    // untold.
    if (m_paintedAll || areas.size() > room)
        areas.assign(1, SourceArea{0, 0, m_width, m_height});
    size_t i = 0;
    for (; i < areas.size() && i < room; ++i)
        regions[i].region = {{areas[i].x, areas[i].y}, {uint32_t(areas[i].width), uint32_t(areas[i].height)}};
    if (i < room)
        regions[i].region = {{0, 0}, {0, 0}};
    // Forgotten only once written; onProcess holds m_lock throughout, so no paint can add an area
    // in between.
    m_painted.clear();
    m_paintedAll = false;
}

} // namespace testvideo
