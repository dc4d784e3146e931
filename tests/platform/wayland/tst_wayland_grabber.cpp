// The duplication grabber on the Wayland backend, fed by a real PipeWire node:
// the first picture is dropped as on every duplication, then the picture comes
// through, an unchanged screen hands out the last picture again, the pointer
// drawn into the kept picture moves without a trail and only its rows count as
// changed, and a cast that ends is the grabber's failure until a new cast can be had.
#include "core/video/desktop_dxgicapture.h"
#include "platform/linux/stream_outputs.h"
#include "videoproducer.h"

using namespace testvideo;
using platform::DuplStatus;
using platform::wayland::PipeWireStream;

namespace {

// What the portal would hand over after the user's consent: the stream of one known node.
class NodeDuplication : public platform::Duplication
{
public:
    explicit NodeDuplication(uint32_t node) : m_node(node) {}
    bool usable() override { return true; }
    DuplStatus openDevice(std::unique_ptr<platform::DuplDevice> &device) override
    {
        ++opens;
        QString error;
        std::shared_ptr<PipeWireStream> stream = platform::wayland::openPipeWireStream(-1, m_node, 2000, &error);
        if (!stream)
            return DuplStatus::AccessLost;
        device = std::make_unique<Device>(std::move(stream));
        return DuplStatus::Ok;
    }
    int opens = 0;

private:
    class Device : public platform::DuplDevice
    {
    public:
        explicit Device(std::shared_ptr<PipeWireStream> s) : m_stream(std::move(s)) {}
        DuplStatus duplicateOutputs(std::vector<std::unique_ptr<platform::DuplOutput>> &outputs) override
        {
            outputs.push_back(platform::wayland::makeStreamOutput(m_stream));
            return DuplStatus::Ok;
        }

    private:
        std::shared_ptr<PipeWireStream> m_stream;
    };
    uint32_t m_node;
};

uint32_t pixelAt(const unsigned char *image, int index)
{
    uint32_t v = 0;
    std::memcpy(&v, image + index * 4, 4);
    return v | 0xff000000u;
}

} // namespace

class TestWaylandGrabber : public QObject
{
    Q_OBJECT

    Producer m_producer;

    // Grabs until a picture of that colour comes (each grab waits at most its own time-out).
    bool grabColour(desktop_dxgicapture &grabber, uint32_t colour)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 8000) {
            m_producer.paint(colour);
            const unsigned char *image = grabber.grab();
            if (image && pixelAt(image, 0) == (colour | 0xff000000u) && pixelAt(image, kWidth * kHeight - 1) == (colour | 0xff000000u))
                return true;
        }
        return false;
    }

    // Grabs until the pixel at (x, y) has that colour, the pointer shown at (px, py).
    const unsigned char *grabPixel(desktop_dxgicapture &grabber, int x, int y, uint32_t colour, int px, int py)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 8000) {
            m_producer.paint(0x00204080, px, py, true);
            const unsigned char *image = grabber.grab();
            if (image && pixelAt(image, y * kWidth + x) == (colour | 0xff000000u))
                return image;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        pw_init(nullptr, nullptr);
        QVERIFY(m_producer.start());
    }

    void thePointerMovesWithoutATrail()
    {
        NodeDuplication duplication(m_producer.node());
        desktop_dxgicapture grabber(&duplication);
        QVERIFY(grabColour(grabber, 0x00204080));
        // The producer's pointer is a red square of 8 with its hot spot at (1, 2).
        QVERIFY(grabPixel(grabber, 10, 20, 0xff0000, 10, 20));
        const unsigned char *image = grabPixel(grabber, 30, 30, 0xff0000, 30, 30);
        QVERIFY(image);
        QCOMPARE(pixelAt(image, 20 * kWidth + 10), 0xff204080u);
        // Only where the pointer was and where it went changed.
        int first = -1, count = -1;
        QVERIFY(grabber.changedRows(&first, &count));
        QVERIFY2(first <= 28 && first + count >= 36 && count < kHeight, qPrintable(QString("%1+%2").arg(first).arg(count)));
    }

    void thePictureComesThroughTheGrabber()
    {
        NodeDuplication duplication(m_producer.node());
        desktop_dxgicapture grabber(&duplication);
        QVERIFY(grabColour(grabber, 0x00204080));
        QCOMPARE(grabber.bufferSize(), kWidth * kHeight * 4);
        // Nothing new: the time-out, and the receiver keeps getting the last picture.
        QElapsedTimer timer;
        timer.start();
        const unsigned char *again = grabber.grab();
        QVERIFY(again);
        QCOMPARE(pixelAt(again, 0), 0xff204080u);
        QVERIFY(timer.elapsed() >= 150); // it waited for a change before giving up
        QVERIFY(grabColour(grabber, 0x00ff8000));
        QCOMPARE(duplication.opens, 1);

        // The cast ends: no picture, and every later try makes the duplication anew.
        m_producer.stop();
        QElapsedTimer ending;
        ending.start();
        const unsigned char *image = grabber.grab();
        while (image && ending.elapsed() < 8000)
            image = grabber.grab();
        QVERIFY(!image);
        QVERIFY(!grabber.grab());
        QVERIFY(duplication.opens > 1);
    }
};

QTEST_GUILESS_MAIN(TestWaylandGrabber)
#include "tst_wayland_grabber.moc"
