// A PipeWire video source for tests: one colour (BGRx) per picture, sent when
// told, with the pointer as cursor metadata, the way a compositor's screen cast
// delivers the desktop.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>

namespace testvideo {

const int kWidth = 64, kHeight = 48;
const int kCursorSide = 8;
const size_t kCursorMeta = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kCursorSide * kCursorSide * 4;

// A video source node that paints one colour (BGRx) when told to.
class Producer
{
public:
    ~Producer() { stop(); }

    bool start()
    {
        m_loop = pw_thread_loop_new("producer", nullptr);
        m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
        if (pw_thread_loop_start(m_loop) < 0)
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
        static pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
                static_cast<Producer *>(data)->onParam(id, param);
            };
            e.process = [](void *data) { static_cast<Producer *>(data)->onProcess(); };
            return e;
        }();
        pw_stream_add_listener(m_stream, &m_listener, &events, this);
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle size{kWidth, kHeight};
        spa_fraction rate{30, 1};
        const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
        const int r = pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                        pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(m_loop);
        if (r < 0)
            return false;
        QElapsedTimer timer;
        timer.start();
        while (node() == SPA_ID_INVALID && timer.elapsed() < 5000)
            QTest::qWait(20);
        return node() != SPA_ID_INVALID;
    }

    uint32_t node()
    {
        pw_thread_loop_lock(m_loop);
        const uint32_t id = pw_stream_get_node_id(m_stream);
        pw_thread_loop_unlock(m_loop);
        return id;
    }

    // Sends one picture of that colour, with the pointer at (x, y) when shown.
    void paint(uint32_t bgrx, int x = 0, int y = 0, bool pointer = false)
    {
        pw_thread_loop_lock(m_loop);
        m_colour = bgrx;
        m_pointerX = x;
        m_pointerY = y;
        m_pointer = pointer;
        pw_stream_trigger_process(m_stream);
        pw_thread_loop_unlock(m_loop);
    }

    void stop()
    {
        if (!m_loop)
            return;
        pw_thread_loop_stop(m_loop);
        if (m_stream) {
            spa_hook_remove(&m_listener);
            pw_stream_destroy(m_stream);
        }
        if (m_core)
            pw_core_disconnect(m_core);
        pw_context_destroy(m_context);
        pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
        m_stream = nullptr;
        m_core = nullptr;
    }

private:
    void onParam(uint32_t id, const spa_pod *param)
    {
        if (!param || id != SPA_PARAM_Format)
            return;
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod *params[2] = {
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4),
                SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(kWidth * kHeight * 4),
                SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kWidth * 4), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                SPA_PARAM_META_size, SPA_POD_Int(int(kCursorMeta)))),
        };
        pw_stream_update_params(m_stream, params, 2);
    }

    void onProcess()
    {
        pw_buffer *pb = pw_stream_dequeue_buffer(m_stream);
        if (!pb)
            return;
        spa_buffer *buf = pb->buffer;
        spa_data &d = buf->datas[0];
        if (d.data) {
            auto *px = static_cast<uint32_t *>(d.data);
            for (int i = 0; i < kWidth * kHeight; ++i)
                px[i] = m_colour;
            d.chunk->offset = 0;
            d.chunk->size = kWidth * kHeight * 4;
            d.chunk->stride = kWidth * 4;
        }
        if (auto *c = static_cast<spa_meta_cursor *>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
            c->id = 1;
            c->position = {m_pointerX, m_pointerY};
            c->hotspot = {1, 2};
            c->bitmap_offset = sizeof(spa_meta_cursor);
            auto *bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
            bitmap->format = SPA_VIDEO_FORMAT_BGRA;
            bitmap->size = {kCursorSide, kCursorSide};
            bitmap->stride = kCursorSide * 4;
            // A bitmap without image data is a hidden pointer.
            bitmap->offset = m_pointer ? sizeof(spa_meta_bitmap) : 0;
            auto *shape = SPA_PTROFF(bitmap, sizeof(spa_meta_bitmap), uint8_t);
            for (int i = 0; m_pointer && i < kCursorSide * kCursorSide; ++i) {
                const uint8_t pixel[4] = {0, 0, 0xff, 0xff}; // opaque red
                std::memcpy(shape + i * 4, pixel, 4);
            }
        }
        pw_stream_queue_buffer(m_stream, pb);
    }

    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    uint32_t m_colour = 0;
    int m_pointerX = 0, m_pointerY = 0;
    bool m_pointer = false;
};

} // namespace testvideo
