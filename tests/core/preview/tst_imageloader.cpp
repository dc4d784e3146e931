// The screen fetcher against the simulated receiver in the harness's
// namespaces: the request and its rate, fragmented images coming out whole,
// datagrams from elsewhere, a receiver that goes away and comes back, and
// discovery working on the same port at the same time.
#include "core/discovery/desktop_mdns.h"
#include "core/preview/imageloader.h"
#include "platform/fake/fake_clock.h"

#include "receiverpeer.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// Runs an ImageLoader against a simulated receiver started with its discovery and screen services,
// gathers the loader's images in a collector and reads the receiver's own view back as JSON
// records. startPeer has to come before startLoader, because the loader takes its address from the
// peer. Tests that watch requests or supply their own fragments set screen.silent, so the
// receiver's answers do not mix in. Timing claims rest on the receiver's record times or on a fake
// clock rather than on when the test thread happens to look.
const QString kScreen = QStringLiteral("screen");

// Bytes that look like nothing in particular; the fetcher does not look inside.
QByteArray sampleImage(int size)
{
    QByteArray out(size, '\0');
    // The i / 251 term keeps blocks of 1024 bytes from being equal: i * 7 alone repeats after 256
    // bytes, so swapped fragments would go unnoticed. With it, byte 0 is 0 and byte 1024 is (7168
    // + 4) & 0xFF = 4.
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 251) & 0xFF);
    return out;
}

// Keeps the receiver's order, which the rate test needs when it subtracts the times of
// neighbouring records. A record without a kind reads as an empty string and is left out.
QList<QJsonObject> recordsOf(ReceiverPeer &peer, const QString &service, const QString &kind)
{
    QList<QJsonObject> out;
    for (const QJsonValue &v : peer.records(service)) {
        const QJsonObject r = v.toObject();
        if (r.value(QStringLiteral("kind")).toString() == kind)
            out << r;
    }
    return out;
}

// Gives unwanted requests or images time to turn up before a test asserts that there are none. It
// keeps the event loop running meanwhile, so signals queued to the test thread are delivered.
void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        // processEvents returns early when nothing is pending; the sleep after it keeps the loop
        // from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Lives in the test thread, so take runs there whichever thread emits the signal, and got needs no
// lock.
class Images : public QObject
{
    Q_OBJECT
public:
    QList<QByteArray> got;
public slots:
    void take(const QByteArray &image) { got << image; }
};

} // namespace

class TestImageLoader : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void requestBytesAndRate();
    void requestsFollowTheTickCount();
    void fragmentedImagesComeOutWhole();
    void lostFragmentDropsOneImage();
    void datagramsFromAnotherPortAreIgnored();
    void receiverComesBack();
    void discoveryAtTheSameTime();

private:
    bool startPeer(const QStringList &extra = {});
    void startLoader();

    std::unique_ptr<ReceiverPeer> peer;
    std::unique_ptr<ImageLoader> loader;
    // cleanup leaves this one alone, so the collector outlives the loader connected to it; the
    // next init replaces it.
    std::unique_ptr<Images> images;
};

void TestImageLoader::init()
{
    // The reassembly is shared by the whole process, so fragments and state left by one test would
    // reach the next. The tests that expect the first image to be dropped depend on this reset.
    ImageReassembly::shared().reset();
    images = std::make_unique<Images>();
}

void TestImageLoader::cleanup()
{
    // The loader is still null when a test ended before startLoader, for example because startPeer
    // failed.
    if (loader)
        loader->stop();
    // The loader goes before the peer, so its receiver is still there while it shuts down.
    loader.reset();
    peer.reset();
}

bool TestImageLoader::startPeer(const QStringList &extra)
{
    peer = std::make_unique<ReceiverPeer>();
    return peer->start(QStringList{QStringLiteral("--services"), QStringLiteral("discovery,screen")} + extra);
}

void TestImageLoader::startLoader()
{
    loader = std::make_unique<ImageLoader>(peer->address());
    // Connected before start, so that no early image is missed.
    connect(loader.get(), &ImageLoader::imageLoadSuccess, images.get(), &Images::take);
    loader->start();
}

void TestImageLoader::requestBytesAndRate()
{
    QVERIFY(startPeer({QStringLiteral("--set"), QStringLiteral("screen.silent=true")}));
    startLoader();
    QVERIFY(peer->waitForRecords(kScreen, QStringLiteral("request"), 1, 10000).size() >= 1);
    // From the first request on, one every 200 ms.
    const double first = recordsOf(*peer, kScreen, QStringLiteral("request")).first().value("time").toDouble();
    settle(2000);
    const QList<QJsonObject> requests = recordsOf(*peer, kScreen, QStringLiteral("request"));
    // Two seconds at 200 ms would give about ten requests; six leaves room for a slow machine.
    QVERIFY2(requests.size() >= 6, qPrintable(QString::number(requests.size())));
    // Times are in seconds, and 0 means that there is no earlier request to measure from.
    double previous = 0;
    for (const QJsonObject &r : requests) {
        const QJsonObject data = r.value(QStringLiteral("data")).toObject();
        QVERIFY(data.value(QStringLiteral("valid")).toBool());
        QCOMPARE(data.value(QStringLiteral("from")).toString(), testenv::senderIp());
        const double t = r.value(QStringLiteral("time")).toDouble();
        if (previous > 0)
            QVERIFY2(t - previous > 0.15, qPrintable(QString::number(t - previous)));
        // After the loop this is the time of the last request. A span of 2.1 s then allows
        // int(10.5) + 2 = 12 requests: one for the request that opens the span and one to spare.
        previous = t;
    }
    // Not more than one per 200 ms over the whole run, however loaded the machine.
    QVERIFY(requests.size() <= int((previous - first) / 0.2) + 2);
    QCOMPARE(images->got.size(), 0);
}

void TestImageLoader::requestsFollowTheTickCount()
{
    platform::FakeClock clock(0xFFFFFF00u); // the interval is measured across the wrap
    // In place before the loader starts, so its first reading already comes from the fake clock.
    platform::ScopedBackend<platform::Clock> useClock(&clock);
    QVERIFY(startPeer({QStringLiteral("--set"), QStringLiteral("screen.silent=true")}));
    startLoader();

    // advance is in milliseconds; total counts the requests since the start of the test, not those
    // of the step.
    struct Step { uint32_t advance; int total; };
    // The first pass asks at once; then only when 200 ms have passed on the tick count.
    const Step steps[] = {{0, 1}, {199, 1}, {1, 2}, {150, 2}, {60, 3}, {1000, 4}};
    // The third step asks 56 ms before the wrap. The next 150 ms cross it to tick 94 without a
    // request, and 60 more make 210 ms since the last one, so the third request goes out. The
    // final 1000 ms bring one request, not five: missed intervals are not made up.
    for (const Step &step : steps) {
        clock.advance(step.advance);
        peer->waitForRecords(kScreen, QStringLiteral("request"), step.total, 5000);
        // The wait above ends once the expected count is there; this pause lets a surplus request
        // show up before the exact comparison.
        settle(300);
        QCOMPARE(recordsOf(*peer, kScreen, QStringLiteral("request")).size(), step.total);
    }
}

void TestImageLoader::fragmentedImagesComeOutWhole()
{
    const QByteArray image = sampleImage(5000); // five fragments of 1024 bytes and less
    QVERIFY(startPeer({QStringLiteral("--set"), QStringLiteral("screen.image_hex=") + image.toHex()}));
    startLoader();
    QTRY_VERIFY_WITH_TIMEOUT(images->got.size() >= 3, 10000);
    // Stopped before the answers are counted, so that further requests do not shift the count.
    loader->stop();
    const int answers = recordsOf(*peer, kScreen, QStringLiteral("answer")).size();
    for (const QByteArray &got : images->got)
        QCOMPARE(got, image);
    // One image per answer, but never the first after the program started.
    QVERIFY(images->got.size() <= answers - 1);
    // Five answers, for example, allow three or four images.
    QVERIFY(images->got.size() >= answers - 2); // the last answer may still have been on its way
}

void TestImageLoader::lostFragmentDropsOneImage()
{
    QVERIFY(startPeer({QStringLiteral("--set"), QStringLiteral("screen.silent=true")}));
    startLoader();
    // The send call below names no destination, so the loader has to have asked at least once
    // before it.
    QVERIFY(peer->waitForRecords(kScreen, QStringLiteral("request"), 1, 10000).size() >= 1);
    // Cuts an image into fragments of 400 bytes and leaves out the indices in skip. last and total
    // still describe the whole image, so a gap is visible to whoever puts it together.
    auto frame = [](const QByteArray &bytes, QList<int> skip) {
        QJsonArray out;
        const int size = 400;
        // The index of the last fragment, not the count: 1200 bytes give 1199 / 400 = 2, so three
        // fragments and no empty fourth. For 1100 bytes it is also 2, with 300 bytes in the last.
        const int last = (bytes.size() - 1) / size;
        for (int i = 0; i <= last; ++i) {
            if (skip.contains(i))
                continue;
            out.append(QJsonObject{{"index", i}, {"last", last}, {"total", bytes.size()},
                                   {"payload_hex", QString::fromLatin1(bytes.mid(i * size, size).toHex())}});
        }
        return out;
    };
    // a is used up as the first image after the reset, b lacks its middle fragment, and c has to
    // come through although b was left incomplete.
    const QByteArray a = sampleImage(1200), b(1200, 'b'), c(1100, 'c');
    QJsonArray fragments;
    for (const QJsonArray &part : {frame(a, {}), frame(b, {1}), frame(c, {})}) {
        for (const QJsonValue &v : part)
            fragments.append(v);
    }
    // Three fragments of a, two of b and three of c.
    QCOMPARE(peer->call(kScreen, QStringLiteral("send"), {{"fragments", fragments}}).toInt(), 8);
    QTRY_COMPARE_WITH_TIMEOUT(images->got, QList<QByteArray>{c}, 5000);
}

void TestImageLoader::datagramsFromAnotherPortAreIgnored()
{
    QVERIFY(startPeer({QStringLiteral("--set"), QStringLiteral("screen.silent=true")}));
    startLoader();
    peer->waitForRecords(kScreen, QStringLiteral("request"), 1, 10000);
    const QList<QJsonObject> seen = recordsOf(*peer, kScreen, QStringLiteral("request"));
    QVERIFY(!seen.isEmpty());
    // The port the loader sends from, as the receiver saw it; the foreign datagrams have to go
    // there to reach the loader at all.
    const quint16 fetcherPort = quint16(seen.first().value("data").toObject().value("from_port").toInt());

    // Whole frames, but from this test's own socket rather than the receiver's port 48689.
    QUdpSocket other;
    QVERIFY(other.bind(QHostAddress(testenv::senderIp()), 0));
    // Several frames, because the first image after a reset is dropped anyway and a single one
    // would prove nothing.
    for (int n = 0; n < 4; ++n) {
        for (int i = 0; i < 3; ++i) {
            QByteArray d(ImageReassembly::kHeaderSize, '\0');
            // Header fields are big-endian. The values agree with each other: three payloads of 10
            // bytes make the 30 at offset 16, with indices 0 to 2 at offset 20.
            qToBigEndian<qint32>(1, reinterpret_cast<uchar *>(d.data()));
            qToBigEndian<qint32>(30, reinterpret_cast<uchar *>(d.data() + 16));
            qToBigEndian<qint32>(i, reinterpret_cast<uchar *>(d.data() + 20));
            qToBigEndian<qint32>(2, reinterpret_cast<uchar *>(d.data() + 24));
            qToBigEndian<qint32>(10, reinterpret_cast<uchar *>(d.data() + 36));
            other.writeDatagram(d + QByteArray(10, 'x'), QHostAddress(testenv::senderIp()), fetcherPort);
        }
    }
    settle(800);
    QCOMPARE(images->got.size(), 0);
}

void TestImageLoader::receiverComesBack()
{
    const QByteArray image = sampleImage(3000);
    QVERIFY(startPeer({QStringLiteral("--set"), QStringLiteral("screen.image_hex=") + image.toHex()}));
    startLoader();
    QTRY_VERIFY_WITH_TIMEOUT(!images->got.isEmpty(), 10000);

    // The port closes: requests meet ICMP "port unreachable" for a while.
    QVERIFY(peer->stopService(QStringLiteral("discovery")));
    settle(1000);
    // Both lists are emptied while the port is closed, so what is checked below comes from the
    // restarted service.
    images->got.clear();
    peer->clear(kScreen);
    QVERIFY(peer->startService(QStringLiteral("discovery")));
    QVERIFY(peer->waitForRecords(kScreen, QStringLiteral("request"), 3, 10000).size() >= 3);
    QTRY_VERIFY_WITH_TIMEOUT(!images->got.isEmpty(), 10000);
    QCOMPARE(images->got.last(), image);
}

void TestImageLoader::discoveryAtTheSameTime()
{
    const QByteArray image = sampleImage(4000);
    const QString reply = QStringLiteral("1:Board Room:2.0:display:windows:feature=200:");
    QVERIFY(startPeer({QStringLiteral("--set"), QStringLiteral("screen.image_hex=") + image.toHex(),
                       QStringLiteral("--set"), QStringLiteral("discovery.reply=") + reply}));
    QStringList found;
    // Declared after found, so it is destroyed first and its slot cannot write to a list that is
    // gone.
    desktop_mdns mdns;
    connect(&mdns, &desktop_mdns::notifyResults, this, [&found](void *list) {
        // The signal carries an untyped pointer, so the compiler does not check this cast against
        // what is emitted.
        auto *records = static_cast<QList<DeviceInfo> *>(list);
        for (const DeviceInfo &info : *records)
            found << info.name + QLatin1Char('|') + info.ip;
        // The slot owns the list it is handed and has to free it.
        delete records;
    });
    mdns.startDiscovery();
    startLoader();

    // Probes and screen requests both reach the one port, and each answer finds its own.
    QTRY_VERIFY_WITH_TIMEOUT(images->got.size() >= 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!found.isEmpty(), 10000);
    loader->stop();
    // Repeated finds are fine as long as each names the same device and address.
    for (const QString &f : found)
        QCOMPARE(f, QStringLiteral("Board Room|") + peer->address());
    for (const QByteArray &got : images->got)
        QCOMPARE(got, image);
    QVERIFY(recordsOf(*peer, QStringLiteral("discovery"), QStringLiteral("probe")).size() >= 1);
    // The screen requests came in on the same port, yet none may be booked here as a datagram.
    QCOMPARE(recordsOf(*peer, QStringLiteral("discovery"), QStringLiteral("datagram")).size(), 0);
}

QTEST_GUILESS_MAIN(TestImageLoader)
#include "tst_imageloader.moc"
