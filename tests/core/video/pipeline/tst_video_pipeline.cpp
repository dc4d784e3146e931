// The video pipeline against the simulated receiver: settings and packet
// layout, the stream as a decoder sees it, the grabber choice and its fall
// back, secure-desktop frames from shared memory, and the ways a run ends.
// Order matters: the duplication's usability and failure are remembered for
// the whole process, so the tests that must not see them come first.
#include "core/video/desktop_namager.h"
#include "pipeline_fixture.h"
#include "platform/fake/fake_duplication.h"
#include "platform/fake/fake_osversion.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_screencopy.h"
#include "owntime.h"
#include "procmemory.h"
#include "testenv.h"

#include <QRegularExpression>
#include <QSharedMemory>
#include <QtMath>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

using namespace pipeline_test;

namespace {

const int W = 640, H = 480;

// The companion service's two segments, made the way the service makes them.
class CompanionSegments
{
public:
    CompanionSegments() : visible(QStringLiteral("quoril_desktop_uac_visible")), frame(QStringLiteral("quoril_desktop_uac")) {}
    // The frame segment holds segmentBytes: the count first (when it fits), then pixels.
    bool create(int flag, int count, int segmentBytes, uint32_t bgra)
    {
        if (!visible.isAttached() && !createOver(visible, 4))
            return false;
        setFlag(flag);
        if (frame.isAttached())
            frame.detach();
        if (!createOver(frame, segmentBytes))
            return false;
        frame.lock();
        auto *data = static_cast<char *>(frame.data());
        if (segmentBytes >= 4)
            memcpy(data, &count, 4);
        for (int i = 4; i + 4 <= segmentBytes; i += 4)
            memcpy(data + i, &bgra, 4);
        frame.unlock();
        return true;
    }
    void setFlag(int flag)
    {
        visible.lock();
        memcpy(visible.data(), &flag, 4);
        visible.unlock();
    }
    QSharedMemory visible;
    QSharedMemory frame;

private:
    // A run that was killed leaves its segments behind with no one attached; the last
    // detach of a leftover removes it, so the new one can be made under the same key.
    static bool createOver(QSharedMemory &memory, int bytes)
    {
        if (memory.create(bytes))
            return true;
        if (memory.error() == QSharedMemory::AlreadyExists) {
            QSharedMemory leftover(memory.key());
            if (leftover.attach())
                leftover.detach();
            if (memory.create(bytes))
                return true;
        }
        qWarning("segment %s not made: %s", qPrintable(memory.key()), qPrintable(memory.errorString()));
        return false;
    }
};

// What a run killed while its segments stood leaves: the segments, and no one attached.
bool leaveSegmentsBehind()
{
    const pid_t child = fork();
    if (child == 0) {
        CompanionSegments segments;
        _exit(segments.create(1, 4, 8, 0) ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using x11test::setScreenSize;

// Scrolls noise across the whole screen every 10 ms, far faster than the rates the tests
// ask for, on a connection of its own.
class FastChanges
{
public:
    FastChanges()
        : m_thread([this] {
              Display *dpy = XOpenDisplay(nullptr);
              const Window root = DefaultRootWindow(dpy);
              GC gc = XCreateGC(dpy, root, 0, nullptr);
              const Pixmap noise = XCreatePixmap(dpy, root, 2 * W, H, unsigned(DefaultDepth(dpy, 0)));
              std::mt19937 random(7);
              for (int y = 0; y < H; y += 4)
                  for (int x = 0; x < 2 * W; x += 4) {
                      XSetForeground(dpy, gc, random() & 0xffffff);
                      XFillRectangle(dpy, noise, gc, x, y, 4, 4);
                  }
              for (int step = 0; !m_stop.load(); ++step) {
                  XCopyArea(dpy, noise, root, gc, (step * 17) % W, 0, W, H, 0, 0);
                  XSync(dpy, False);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              XFreePixmap(dpy, noise);
              XFreeGC(dpy, gc);
              XCloseDisplay(dpy);
          })
    {
    }
    ~FastChanges()
    {
        m_stop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestVideoPipeline : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(testenv::hasDisplay());
        QVERIFY(!testenv::receiverIp().isEmpty());
        QVERIFY(painter.dpy);
    }

    void init() { useSettings({}); }

    // --- settings and packet layout -----------------------------------------------------
    void settings_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QVariantMap>("ini");
        QTest::addColumn<float>("bitrate");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("gop");
        QTest::addColumn<int>("keyintMin");
        QTest::addColumn<float>("qblur");
        QTest::addColumn<float>("maxRate");
        QTest::addColumn<float>("buffer");
        QTest::newRow("defaults 1920x1080") << 1920 << 1080 << QVariantMap() << 5767168.0f << 20 << 864000 << 17
                                            << 0.5f << 1.0f << 2.0f;
        QTest::newRow("defaults 1280x720") << 1280 << 720 << QVariantMap() << 5529600.0f << 20 << 864000 << 17
                                           << 0.5f << 1.0f << 2.0f;
        QTest::newRow("bits per pixel") << 1280 << 720 << QVariantMap{{"Video/bitrate", 2.5}} << 2304000.0f << 20
                                        << 864000 << 17 << 0.5f << 1.0f << 2.0f;
        QTest::newRow("fps 0 and negatives fall back")
            << 800 << 600
            << QVariantMap{{"Video/fps", 0}, {"Video/bitrate", -1}, {"Video/qblur", 0}, {"Video/rc_max_rate", -2},
                           {"Video/gop_size", 0}, {"Video/keyint_min", 0}}
            << 2880000.0f << 20 << 864000 << 17 << 0.5f << 1.0f << 2.0f;
        QTest::newRow("fps above 120 kept") << 800 << 600 << QVariantMap{{"Video/fps", 1000}} << 2880000.0f << 1000
                                            << 1000 * 43200 << 17 << 0.5f << 1.0f << 2.0f;
        QTest::newRow("keyframe distance at most the largest int")
            << 800 << 600 << QVariantMap{{"Video/fps", 100000}} << 2880000.0f << 100000 << INT_MAX << 17 << 0.5f
            << 1.0f << 2.0f;
        QTest::newRow("everything set")
            << 800 << 600
            << QVariantMap{{"Video/fps", 30}, {"Video/gop_size", 60}, {"Video/keyint_min", 5}, {"Video/qblur", 0.25},
                           {"Video/rc_max_rate", 1.5}, {"Video/rc_buffer_size", 3}}
            << 2880000.0f << 30 << 60 << 5 << 0.25f << 1.5f << 3.0f;
        QTest::newRow("text is no number") << 800 << 600 << QVariantMap{{"Video/fps", "fast"}} << 2880000.0f << 20
                                           << 864000 << 17 << 0.5f << 1.0f << 2.0f;
    }
    void settings()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QVariantMap, ini);
        const QString path = testenv::tmpDir() + QStringLiteral("/settings.ini");
        QFile::remove(path);
        QSettings file(path, QSettings::IniFormat);
        for (auto it = ini.begin(); it != ini.end(); ++it)
            file.setValue(it.key(), it.value());
        file.sync();
        const VideoSettings s = VideoSettings::read(file, width, height);
        QTEST(s.bitrate, "bitrate");
        QTEST(s.fps, "fps");
        QTEST(s.gopSize, "gop");
        QTEST(s.keyintMin, "keyintMin");
        QTEST(s.qblur, "qblur");
        QTEST(s.maxRateFactor, "maxRate");
        QTEST(s.bufferFactor, "buffer");
    }

    void timestamps_data()
    {
        QTest::addColumn<uint>("tick");
        QTest::addColumn<uint>("seconds");
        QTest::addColumn<uint>("fraction");
        QTest::newRow("1500 ms") << 1500u << 1u << 2147483648u;
        QTest::newRow("0") << 0u << 0u << 0u;
        QTest::newRow("999 ms") << 999u << 0u << uint(999.0 * 1000.0 * 4294967296.0 / 1000000.0);
        QTest::newRow("just before the wrap") << 0xffffffffu << 4294967u << uint(295.0 * 1000.0 * 4294967296.0 / 1e6);
    }
    void timestamps()
    {
        QFETCH(uint, tick);
        const uint64_t ts = videoTimestamp(tick);
        QTEST(uint(ts >> 32), "seconds");
        QTEST(uint(ts & 0xffffffffu), "fraction");
    }

    void headerLayout()
    {
        const QByteArray header = videoPacketHeader(0x01020304, 257, 0x1122334455667788ull);
        QByteArray expected(128, '\0');
        const char front[] = {4, 3, 2, 1, 1, 1, 0, 0, char(0x88), 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        expected.replace(0, 16, QByteArray(front, 16));
        QCOMPARE(header, expected);
    }

    // --- grabber choice -------------------------------------------------
    void olderWindowsTakesThePlainGrabber()
    {
        platform::FakeOsVersion seven(6, 1);
        platform::ScopedBackend<platform::OsVersion> os(&seven);
        platform::FakeDuplication dupl;
        dupl.setOutputs({platform::FakeDuplication::solidOutput(W, H, 0xff00ff00)});
        platform::ScopedBackend<platform::Duplication> useDupl(&dupl);
        painter.fill(0, 0, W, H, 0x00c03020);
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QVERIFY(receiver.packets(3).size() >= 3);
        video.stopMirror();
        QCOMPARE(dupl.opens(), 0);
        QVERIFY(near(lastFrameMean(receiver.dump, W, H, QRect(100, 100, 200, 200)), 0xc03020));
        QCOMPARE(video.status(), 0);
    }

    // --- secure-desktop frames -------------------------------------------
    void serviceFramesReplaceTheCapture()
    {
        platform::FakeOsVersion seven(6, 1); // the plain grabber has its buffer from the start
        platform::ScopedBackend<platform::OsVersion> os(&seven);
        painter.fill(0, 0, W, H, 0x000000ff);
        QVERIFY(leaveSegmentsBehind()); // as a run killed in the middle leaves them
        CompanionSegments segments;
        QVERIFY(segments.create(1, W * H * 4, 4 + W * H * 4, 0xff00c000)); // green, BGRA
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QVERIFY(receiver.packets(4).size() >= 4);
        video.stopMirror();
        QVERIFY(near(lastFrameMean(receiver.dump, W, H, QRect(50, 50, 500, 300)), 0x00c000));
    }

    void serviceFramesOfTheWrongSizeAreRefused_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("bytes");
        QTest::newRow("segment shorter than its count") << W * H * 4 << W * H * 4 - 4096;
        QTest::newRow("count of another screen") << 320 * 240 * 4 << 4 + 320 * 240 * 4;
        QTest::newRow("segment too short for a count") << 0 << 2;
    }
    void serviceFramesOfTheWrongSizeAreRefused()
    {
        QFETCH(int, count);
        QFETCH(int, bytes);
        platform::FakeOsVersion seven(6, 1);
        platform::ScopedBackend<platform::OsVersion> os(&seven);
        painter.fill(0, 0, W, H, 0x000000ff);
        CompanionSegments segments;
        QVERIFY(segments.create(1, count, bytes, 0xff00c000));
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        // While the flag stands and the frames are unusable, nothing is sent at all.
        QVERIFY(receiver.peer.waitForRecords("video", "connect", 1, 10000).size() == 1);
        QTest::qWait(1200);
        QCOMPARE(receiver.peer.waitForRecords("video", "packet", 1, 0).size(), 0);
        segments.setFlag(0); // the service stops: the pipeline's own capture again
        QVERIFY(receiver.packets(3).size() >= 3);
        video.stopMirror();
        QVERIFY(near(lastFrameMean(receiver.dump, W, H, QRect(50, 50, 500, 300)), 0x0000ff));
    }

    // --- how a run ends -------------------------------------------------
    void nothingListeningGives260()
    {
        Receiver receiver; // started, but with its video port closed
        QVERIFY(receiver.start());
        QVERIFY(receiver.peer.stopService("video"));
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QTRY_COMPARE_WITH_TIMEOUT(video.status(), 260, 10000);
        video.stopMirror();
        QCOMPARE(video.status(), 260);
    }

    void encoderThatCannotOpenGives260()
    {
        platform::FakeScreen noScreen(0, 0);
        desktop_namager *video = nullptr;
        {
            platform::ScopedBackend<platform::Screen> screen(&noScreen);
            video = new desktop_namager(QStringLiteral("127.0.0.1"));
        }
        video->startMirror();
        QTRY_COMPARE_WITH_TIMEOUT(video->status(), 260, 10000);
        video->stopMirror();
        delete video;
    }

    void receiverClosingGives259_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("after three packets") << QStringLiteral("close_after=3");
        QTest::newRow("inside a packet") << QStringLiteral("close_after_bytes=200");
    }
    void receiverClosingGives259()
    {
        QFETCH(QString, option);
        Receiver receiver;
        QVERIFY(receiver.start({option}));
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        for (int i = 0; i < 100 && video.status() == 0; ++i) {
            painter.fill((i * 40) % W, 0, 40, H, 0x00102030u * unsigned(i % 7 + 1)); // keep frames coming
            QTest::qWait(50);
        }
        QTRY_COMPARE_WITH_TIMEOUT(video.status(), 259, 10000);
        video.stopMirror();
    }

    // What a receiver sends on the video connection is taken off it and dropped: it
    // neither blocks the receiver nor piles up in the sender.
    void bytesFromTheReceiverAreDropped()
    {
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QVERIFY(receiver.packets(3).size() >= 3);
        const qint64 before = procmemory::heldKiB();
        // Far more than the kernel's buffers hold: all of it must be read.
        const int junk = 64 << 20;
        QCOMPARE(receiver.peer.call("video", "send_junk", {{"bytes", junk}}).toInt(), 1);
        const auto junkSent = [&] {
            for (const QJsonValue &record : receiver.peer.records("video"))
                if (record.toObject().value("kind") == QLatin1String("junk_sent"))
                    return true;
            return false;
        };
        for (int i = 0; i < 600 && !junkSent(); ++i) {
            painter.fill((i * 40) % W, 0, 40, H, 0x00102030u * unsigned(i % 7 + 1)); // frames keep coming
            QTest::qWait(50);
        }
        const QJsonArray sent = receiver.peer.waitForRecords("video", "junk_sent", 1, 5000);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(field(sent.at(0), "bytes"), junk);
        // What the program holds, not its resident size: freed memory that a sanitized build
        // keeps back, and more of on a busy machine, is none of the junk.
        const qint64 grown = procmemory::heldKiB() - before;
        qInfo("held %lld KiB more after %d MiB from the receiver", grown, junk >> 20);
        QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("%1 KiB more held").arg(grown)));
        receiver.peer.clear("video");
        QVERIFY(receiver.packets(2).size() >= 2); // the stream goes on
        video.stopMirror();
        QCOMPARE(video.status(), 0);
    }

    // A slow reader and big frames (new noise each time): a stop lands inside a packet far
    // more often than between two, and the packet still arrives whole.
    void stopEndsBetweenPackets()
    {
        for (int run = 0; run < 4; ++run) {
            Receiver receiver;
            QVERIFY(receiver.start({"rcvbuf=4096", "read_pause_ms=2"}));
            desktop_namager video(receiver.peer.address());
            video.startMirror();
            for (int i = 0; i < 4 + run; ++i) {
                painter.noise(W, H, unsigned(100 * run + i));
                QTest::qWait(40);
            }
            QVERIFY(receiver.packets(2).size() >= 2);
            video.stopMirror();
            const QJsonArray closed = receiver.peer.waitForRecords("video", "close", 1, 5000);
            QCOMPARE(closed.size(), 1);
            QVERIFY2(field(closed.at(0), "partial") == 0,
                     qPrintable(QStringLiteral("run %1: %2 bytes of a packet left")
                                    .arg(run)
                                    .arg(field(closed.at(0), "partial"))));
            QCOMPARE(video.status(), 0);
        }
    }

    void stalledReceiverStillLetsTheStreamStop()
    {
        Receiver receiver;
        QVERIFY(receiver.start({"read=false", "rcvbuf=4096"}));
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        for (int i = 0; i < 20; ++i) {
            painter.noise(W, H, unsigned(i));
            QTest::qWait(50);
        }
        video.stopMirror(); // returns although the last packet never left
        QCOMPARE(video.status(), 0);
        // Started again it connects anew.
        receiver.peer.set("video", "read", true);
        receiver.peer.clear("video");
        video.startMirror();
        QVERIFY(receiver.packets(2).size() >= 2);
        video.stopMirror();
    }

    // --- the stream through the duplication grabber ----------------------
    void streamDecodesAndHeadersHold()
    {
        painter.fill(0, 0, W, H, 0x00208040);
        painter.movePointer(W - 1, H - 1);
        Receiver receiver;
        QVERIFY(receiver.start({"keep=-1"}));
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        const QJsonArray packets = receiver.packets(8);
        QVERIFY(packets.size() >= 8);
        QTRY_VERIFY_WITH_TIMEOUT(!video.statistics().isEmpty(), 10000);
        video.stopMirror();
        QCOMPARE(video.status(), 0);
        QVERIFY2(QRegularExpression("^\\d+ FPS \\d+ KB/S \\d+/\\d+ ms$").match(video.statistics()).hasMatch(),
                 qPrintable(video.statistics()));

        QCOMPARE(probe(receiver.dump), QStringLiteral("h264,640,480"));
        QVERIFY(near(lastFrameMean(receiver.dump, W, H, QRect(100, 100, 300, 200)), 0x208040));

        // Configuration first (SPS and PPS), then frames starting at a start code.
        QCOMPARE(field(packets[0], "type"), 256);
        const QList<int> config = nalTypes(hexBytes(packets[0], "head"));
        QVERIFY(config.contains(7) && config.contains(8));
        QCOMPARE(field(packets[1], "type"), 257);
        QVERIFY(hexBytes(packets[1], "head").startsWith(QByteArray("\0\0\0\1", 4)));
        double previous = 0;
        for (int i = 0; i < packets.size(); ++i) {
            const QByteArray header = hexBytes(packets[i], "header");
            QCOMPARE(header.size(), 128);
            const int length = field(packets[i], "length");
            QCOMPARE(hexBytes(packets[i], "head").size(), length);
            QCOMPARE(header.mid(6, 2), QByteArray(2, '\0'));
            QCOMPARE(header.mid(16), QByteArray(112, '\0'));
            if (i > 0)
                QCOMPARE(field(packets[i], "type"), 257);
            // 32.32 seconds since boot, close to the receiver's own clock.
            const double stamp =
                fieldDouble(packets[i], "seconds") + fieldDouble(packets[i], "fraction") / 4294967296.0;
            QVERIFY(stamp >= previous);
            QVERIFY2(qAbs(stamp - fieldDouble(packets[i], "received_boot")) < 5.0, qPrintable(QString::number(stamp)));
            previous = stamp;
        }
    }

    void screenSizeChangeStartsAgainWithConfiguration()
    {
        painter.fill(0, 0, W, H, 0x00404040);
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QVERIFY(receiver.packets(3).size() >= 3);
        QVERIFY(setScreenSize(320, 240));
        QJsonArray packets;
        QTRY_VERIFY_WITH_TIMEOUT((packets = receiver.packets(0, 0), [&] {
                                     int configs = 0;
                                     for (const QJsonValue &p : packets)
                                         configs += field(p, "type") == 256;
                                     return configs >= 2 && field(packets.last(), "type") == 257;
                                 }()),
                                 15000);
        painter.fill(0, 0, 320, 240, 0x00505050);
        const int before = packets.size();
        QVERIFY(receiver.packets(before + 2).size() >= before + 2);
        video.stopMirror();
        QVERIFY(setScreenSize(W, H));
        QCOMPARE(video.status(), 0);
        const QStringList sizes = frameSizes(receiver.dump);
        QVERIFY2(sizes.contains("640,480") && sizes.last() == "320,240", qPrintable(sizes.join(' ')));
    }

    // Last: the fall back is remembered for the rest of the process.
    void duplicationThatCannotSizeFallsBackForGood()
    {
        platform::FakeDuplication broken;
        broken.setOpenResult(platform::DuplStatus::Unavailable);
        platform::ScopedBackend<platform::Duplication> useBroken(&broken);
        QVERIFY(!desktop_namager::dxgiCaptureFailed());
        painter.fill(0, 0, W, H, 0x00a0a000);
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QVERIFY(receiver.packets(3).size() >= 3);
        video.stopMirror();
        QVERIFY(desktop_namager::dxgiCaptureFailed());
        QVERIFY(near(lastFrameMean(receiver.dump, W, H, QRect(100, 100, 300, 200)), 0xa0a000));
        const int opens = broken.opens();
        QVERIFY(opens >= 1);

        desktop_namager next(receiver.peer.address());
        next.startMirror();
        receiver.peer.clear("video");
        QVERIFY(receiver.packets(2).size() >= 2);
        next.stopMirror();
        QCOMPARE(broken.opens(), opens);
    }


    // Two pictures only: a plain one (small packets that all get through) and noise (a
    // packet larger than what the stalled receiver takes). No picture follows, so only a
    // look at the connection between packets can tell that the receiver left.
    // After the fall back above: it needs the plain grabber, which the fake copies feed.
    void packetCutOffWithNoLaterFrameGives259()
    {
        platform::FakeDuplication broken;
        broken.setOpenResult(platform::DuplStatus::Unavailable);
        platform::ScopedBackend<platform::Duplication> useBroken(&broken);
        // A small part of the screen, so that a loaded machine keeps up with the rate.
        const int width = 320, height = 240;
        platform::FakeScreen screen(width, height);
        platform::ScopedBackend<platform::Screen> useScreen(&screen);
        platform::FakeScreenCopyFactory copies;
        copies.setSize(width, height);
        copies.setColor(0xff204080);
        copies.setNoiseFrom(2);
        copies.setFailAfter(2);
        platform::ScopedBackend<platform::ScreenCopyFactory> useCopies(&copies);
        Receiver receiver;
        QVERIFY(receiver.start({"read=false", "rcvbuf=4096"}));
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QTRY_VERIFY_WITH_TIMEOUT(copies.copies() >= 2, 10000);
        QTest::qWait(500); // the noise packet backs up
        QCOMPARE(video.status(), 0);
        // The sender is connected once the kernel has queued the connection; the receiver
        // can close only what it has taken from that queue, which a loaded machine may delay.
        QCOMPARE(receiver.peer.waitForRecords("video", "connect", 1, 10000).size(), 1);
        receiver.peer.call("video", "close");
        QTRY_COMPARE_WITH_TIMEOUT(video.status(), 259, 10000);
        video.stopMirror();
    }

    // --- pacing (after the fall back: the plain grabber reads the screen or the fake copies) ---
    // With a new picture every time one is grabbed, the receiver gets "/Video/fps" frames a
    // second, and the bits they take stay within the rate the encoder was given (a frame the
    // encoder sizes for 1/fps seconds but that is sent sooner would exceed it).
    void frameRateHoldsTheSetting_data()
    {
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("refreshMs"); // 0: the X screen, changing every 10 ms
        QTest::addColumn<bool>("ceilingOnly");
        QTest::addColumn<int>("stallMs"); // the sixth grab takes this long (0: none does)
        QTest::newRow("screen changing faster than the rate") << 20 << 0 << false << 0;
        // New noise at each refresh, which a read waits for. Once one frame's read has waited
        // for most of the interval, every later one does (it starts just after a refresh and
        // waits for the next), and what is left of each interval, short, must still be waited.
        QTest::newRow("refresh a little shorter than the interval") << 30 << 29 << false << 0;
        // An interval of whole milliseconds would run 4 % fast here; whether a loaded machine
        // keeps up with this rate is not the pipeline's part.
        QTest::newRow("a high rate, never exceeded") << 120 << 0 << true << 0;
        // The frames a stall kept from being due are not sent after it, back to back: the
        // schedule starts again from the first frame after it. The stall costs the rate.
        QTest::newRow("a stalled grab, then a new schedule") << 5 << 0 << true << 2000;
    }
    void frameRateHoldsTheSetting()
    {
        QFETCH(int, fps);
        QFETCH(int, refreshMs);
        QFETCH(bool, ceilingOnly);
        QFETCH(int, stallMs);
        const double bitsPerPixel = 20, bufferFactor = 0.25;
        useSettings({{"Video/fps", fps}, {"Video/bitrate", bitsPerPixel}, {"Video/rc_buffer_size", bufferFactor}});
        // A small part of the screen, so that a loaded machine keeps up with the rate.
        const int width = 320, height = 240;
        platform::FakeScreen screen(width, height);
        platform::ScopedBackend<platform::Screen> useScreen(&screen);
        platform::FakeScreenCopyFactory copies;
        copies.setSize(width, height);
        copies.setNoiseFrom(1);
        copies.setRefreshMs(refreshMs);
        copies.setStall(6, stallMs);
        std::unique_ptr<platform::ScopedBackend<platform::ScreenCopyFactory>> useCopies;
        std::unique_ptr<FastChanges> changes;
        if (refreshMs > 0 || stallMs > 0) {
            useCopies.reset(new platform::ScopedBackend<platform::ScreenCopyFactory>(&copies));
        } else {
            changes.reset(new FastChanges);
        }
        Receiver receiver;
        QVERIFY(receiver.start());
        desktop_namager video(receiver.peer.address());
        const double maxRate = double(width) * bitsPerPixel * height; // rc_max_rate is the bitrate itself
        video.startMirror();

        // From the first frame received, for six seconds of frames, by the times the packets
        // carry: a receiver that falls behind for a moment on a loaded machine then does not
        // change the rate it sees.
        const double span = 6.0;
        QJsonArray packets;
        auto frames = [&packets] {
            QList<QJsonObject> list;
            for (const QJsonValue &p : packets)
                if (field(p, "type") == 257)
                    list << p.toObject();
            return list;
        };
        auto stamp = [](const QJsonObject &packet) {
            return fieldDouble(packet, "seconds") + fieldDouble(packet, "fraction") / 4294967296.0;
        };
        // Looked at twice a second only: each look copies every record, and the receiver
        // must not fall behind while it does. Frames keep to a schedule, but one that starts
        // more than an interval late, its thread kept waiting for a processor, starts a new
        // one: on a busy machine the rate it can keep is lowered by up to what it waited,
        // which is the machine's share. It is counted from the last look before the
        // first frame (an over-estimate by at most one look's worth).
        qint64 waitedBefore = 0, waitedSince = -1;
        auto spanned = [&] {
            const qint64 waited = owntime::runQueueWaitMsOf("video pipeline");
            packets = receiver.packets(0, 0);
            const QList<QJsonObject> f = frames();
            if (f.isEmpty())
                waitedBefore = waited;
            else if (waitedSince < 0)
                waitedSince = waitedBefore;
            return f.size() > 1 && stamp(f.last()) - stamp(f.first()) >= span;
        };
        for (int i = 0; i < 120 && !spanned(); ++i)
            QTest::qWait(500);
        const qint64 waited = owntime::runQueueWaitMsOf("video pipeline") - qMax<qint64>(waitedSince, 0);
        video.stopMirror();
        QCOMPARE(video.status(), 0);
        const QList<QJsonObject> f = frames();
        QVERIFY2(f.size() > 1, qPrintable(video.statistics()));
        const double first = stamp(f.first());
        int count = 0;
        double last = first, bits = 0;
        for (int i = 1; i < f.size(); ++i) {
            const double at = stamp(f[i]);
            if (at - first > span)
                break;
            ++count;
            last = at;
            bits += 8.0 * field(f[i], "length");
        }
        const double rate = count / (last - first);
        // The ceiling is taken from the line fitted through every frame's stamp, not from
        // the first and the last alone: a frame stamped late (its thread kept waiting for a
        // processor between the schedule and the send) at the start of the span would
        // otherwise shorten it, and the frames on schedule after it would read as too many.
        double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
        for (int i = 0; i <= count; ++i) {
            const double y = stamp(f[i]) - first;
            sumX += i;
            sumY += y;
            sumXX += double(i) * i;
            sumXY += i * y;
        }
        const double n = count + 1;
        const double fittedRate = (n * sumXX - sumX * sumX) / (n * sumXY - sumX * sumY);
        // Never above the rate. Keeping up with it is the machine's part: the rate is reached
        // over the time the pipeline's thread had a processor when it wanted one, and a
        // sanitized build's slower work leaves it a wider margin below the rate.
        const double ownSeconds = qMax(last - first - waited / 1000.0, 0.001);
        const QString seen = QStringLiteral("%1 frames a second (%2 by the line through the stamps, %3 in the "
                                            "pipeline's own time, %4 ms waited for a processor); %5")
                                 .arg(rate)
                                 .arg(fittedRate)
                                 .arg(count / ownSeconds)
                                 .arg(waited)
                                 .arg(video.statistics());
        qInfo().noquote() << seen;
        QVERIFY2(fittedRate <= fps * 1.01, qPrintable(seen));
        if (!ceilingOnly)
            QVERIFY2(count / ownSeconds >= fps * (1 - 0.01 * kSlowdown), qPrintable(seen));
        // The encoder's buffer may hold up to its size above the rate.
        const double allowed = maxRate * (last - first) + maxRate * bufferFactor;
        QVERIFY2(bits <= allowed, qPrintable(QStringLiteral("%1 bits in %2 s, %3 allowed")
                                                 .arg(bits).arg(last - first).arg(allowed)));
        if (stallMs == 0)
            return;
        // From the end of the stall (the frames are stamped with the tick count when they
        // are sent), the next half second sends the stalled frame and no more than one frame
        // for each interval that begins in it: the one that was due during the stall at
        // once, then the new schedule.
        const uint32_t stallEnded = copies.stallEndedAt();
        QVERIFY(stallEnded != 0);
        const double from = stallEnded / 1000.0;
        int soon = 0;
        QStringList seenAfter;
        for (const QJsonObject &frame : f) {
            const double at = stamp(frame) - from;
            if (at >= -0.001 && at < 0.5) {
                ++soon;
                seenAfter << QString::number(qRound(at * 1000));
            }
        }
        QVERIFY2(soon <= 1 + qCeil(0.5 * fps),
                 qPrintable(QStringLiteral("%1 frames in the 500 ms after the stall, at %2 ms")
                                .arg(soon).arg(seenAfter.join(QLatin1String(", ")))));
    }

private:
    Painter painter;
};

QTEST_MAIN(TestVideoPipeline)
#include "tst_video_pipeline.moc"
