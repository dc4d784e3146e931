// Reading a screen-cast stream from a real PipeWire daemon: a producer in this
// test offers a video node with the pointer as cursor metadata, and the stream
// reader must deliver its pictures as BGRA, tell "nothing new" from a change,
// follow the pointer, and notice when the producer goes away.
#include "platform/linux/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>

using platform::wayland::PipeWireStream;
using platform::wayland::StreamFrame;

namespace {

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

uint32_t firstPixel(const StreamFrame &f)
{
    uint32_t v = 0;
    std::memcpy(&v, f.bgra.data(), 4);
    return v;
}

} // namespace

class TestPipeWireStream : public QObject
{
    Q_OBJECT

    Producer m_producer;
    std::unique_ptr<PipeWireStream> m_stream;
    StreamFrame m_frame;

    // Paints until a frame newer than the last one shows the colour (links take a moment at first).
    bool paintAndRead(uint32_t colour, int x = 0, int y = 0, bool pointer = false)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 8000) {
            m_producer.paint(colour, x, y, pointer);
            StreamFrame f;
            if (m_stream->waitFrame(m_frame.sequence, 200, f) == PipeWireStream::Result::ok) {
                m_frame = f;
                if ((firstPixel(f) | 0xff000000u) == (colour | 0xff000000u) && f.pointerVisible == pointer)
                    return true;
            }
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(platform::wayland::pipeWireBuilt());
        pw_init(nullptr, nullptr);
        QVERIFY(m_producer.start());
        QString error;
        // No portal here: the default PipeWire socket stands in for the portal's remote.
        m_stream = platform::wayland::openPipeWireStream(-1, m_producer.node(), 5000, &error);
        QVERIFY2(m_stream, qPrintable(error));
    }

    void theNegotiatedSizeIsTheProducers()
    {
        bool visible = true;
        int x = 0, y = 0;
        QVERIFY(!m_stream->pointer(&visible, &x, &y)); // nothing told about the pointer yet
        QVERIFY(m_stream->size() == (platform::ScreenSize{kWidth, kHeight}));
        QVERIFY(!m_stream->ended());
    }

    void picturesArriveAsBgra()
    {
        QVERIFY(paintAndRead(0x00336699));
        QCOMPARE(m_frame.width, kWidth);
        QCOMPARE(int(m_frame.bgra.size()), kWidth * kHeight * 4);
        // BGRx padding becomes opaque.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(m_frame.bgra.data()) + (kWidth * kHeight - 1) * 4, 4),
                 QByteArray("\x99\x66\x33\xff", 4));
    }

    void theSamePictureAgainIsNothingNew()
    {
        for (int i = 0; i < 5; ++i) {
            m_producer.paint(0x00336699);
            QTest::qWait(30);
        }
        StreamFrame f;
        QCOMPARE(int(m_stream->waitFrame(m_frame.sequence, 300, f)), int(PipeWireStream::Result::timeout));
        // The first frame that is new is the changed one: the repeats never counted as new.
        QElapsedTimer timer;
        timer.start();
        PipeWireStream::Result r = PipeWireStream::Result::timeout;
        while (r == PipeWireStream::Result::timeout && timer.elapsed() < 8000) {
            m_producer.paint(0x00ff0000);
            r = m_stream->waitFrame(m_frame.sequence, 200, f);
        }
        QCOMPARE(int(r), int(PipeWireStream::Result::ok));
        QCOMPARE(firstPixel(f) | 0xff000000u, 0xffff0000u);
        m_frame = f;
    }

    void thePointerComesWithThePicture()
    {
        QVERIFY(paintAndRead(0x00ff0000, 10, 20, true));
        QCOMPARE(m_frame.cursor.x, 10);
        QCOMPARE(m_frame.cursor.y, 20);
        QCOMPARE(m_frame.cursor.hotX, 1);
        QCOMPARE(m_frame.cursor.hotY, 2);
        QCOMPARE(m_frame.cursor.width, kCursorSide);
        QCOMPARE(m_frame.cursor.pixels.front(), 0xffff0000u);
        // A pointer that moves over an unchanged picture is something new.
        QElapsedTimer timer;
        timer.start();
        StreamFrame f;
        while (f.cursor.x != 11 && timer.elapsed() < 8000) {
            m_producer.paint(0x00ff0000, 11, 20, true);
            m_stream->waitFrame(m_frame.sequence, 200, f);
        }
        QCOMPARE(f.cursor.x, 11);
        QVERIFY(f.sequence > m_frame.sequence);
        bool visible = false;
        int x = 0, y = 0;
        QVERIFY(m_stream->pointer(&visible, &x, &y));
        QVERIFY(visible);
        QCOMPARE(QPoint(x, y), QPoint(11, 20));
        // And one that is hidden as well.
        QVERIFY(paintAndRead(0x00ff0000, 11, 20, false));
    }

    void theStreamEndsWithItsProducer()
    {
        m_producer.stop();
        StreamFrame f;
        QElapsedTimer timer;
        timer.start();
        PipeWireStream::Result r = PipeWireStream::Result::timeout;
        while (r == PipeWireStream::Result::timeout && timer.elapsed() < 8000)
            r = m_stream->waitFrame(UINT64_MAX - 1, 200, f);
        QCOMPARE(int(r), int(PipeWireStream::Result::ended));
        QVERIFY(m_stream->size() == platform::ScreenSize{});
    }

    void aMissingNodeFailsToOpen()
    {
        QString error;
        QVERIFY(!platform::wayland::openPipeWireStream(-1, 999999, 1000, &error));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPipeWireStream)
#include "tst_pipewire_stream.moc"
