// The stream control against the simulated receiver: the SETUP exchange byte for
// byte, the heartbeat, TEARDOWN only on a normal end, and every StreamError path.
#include "core/settings/settings.h"
#include "core/identity/hardinfomanager.h"
#include "core/stream/desktop_rtsp.h"
#include "core/stream/rtsp_messages.h"
#include "core/video/desktop_namager.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_power.h"

#include "inputmessages.h"
#include "owntime.h"
#include "receiverpeer.h"
#include "testenv.h"

#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The receiver's records of the requests with that verb (every request without one).
QJsonArray recordsOf(ReceiverPeer &peer, const QString &verb = QString())
{
    QJsonArray out;
    for (const QJsonValue &rec : peer.records(QStringLiteral("rtsp"))) {
        const QJsonObject obj = rec.toObject();
        if (obj.value(QStringLiteral("kind")).toString() != QLatin1String("request"))
            continue;
        const QJsonObject data = obj.value(QStringLiteral("data")).toObject();
        if (verb.isEmpty() || data.value(QStringLiteral("verb")).toString() == verb)
            out.append(obj);
    }
    return out;
}

QJsonArray requests(ReceiverPeer &peer, const QString &verb = QString())
{
    QJsonArray out;
    for (const QJsonValue &rec : recordsOf(peer, verb))
        out.append(rec.toObject().value(QStringLiteral("data")));
    return out;
}

// Threads of this process that run a bare QThread: the private threads of the workers.
int privateThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QThread")
            ++count;
    }
    return count;
}

QByteArray bodyOf(const QJsonObject &request)
{
    return QByteArray::fromHex(request.value(QStringLiteral("body")).toObject().value(QStringLiteral("hex")).toString().toLatin1());
}

// While it lives, every new video pipeline asks for an encoder this machine lacks.
struct MissingVideoEncoder
{
    MissingVideoEncoder() { desktop_namager::setEncoderName("no_such_encoder"); }
    ~MissingVideoEncoder() { desktop_namager::setEncoderName("libx264"); }
};

// One stream control with its signals recorded; stopped and deleted at the end.
struct Stream
{
    Stream(const QString &address)
        : rtsp(new desktop_rtsp(address.toLocal8Bit().constData())),
          errors(rtsp, &desktop_rtsp::onStreamError),
          success(rtsp, &desktop_rtsp::onStreamSuccess)
    {
    }
    ~Stream()
    {
        rtsp->stopRTSP();
        delete rtsp;
    }
    desktop_rtsp *rtsp;
    QSignalSpy errors;
    QSignalSpy success;
};

} // namespace

class TestStreamControl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(!testenv::receiverNamespace().isEmpty());
        desktop_rtsp::setAudioEncoderName("aac");
        setClientName(QStringLiteral("Meeting Room PC"));
        qRegisterMetaType<QString>();
    }

    void normalStreamAndStop()
    {
        platform::FakePower power;
        platform::ScopedBackend<platform::Power> usePower(&power);
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("rtsp,video,audio,input")}));
        {
            Stream stream(peer.address());
            stream.rtsp->startRTSP();
            QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 15000);
            QVERIFY(stream.rtsp->audioDataPort() > 0);
            QCOMPARE(stream.rtsp->audioDataPort(), peer.call(QStringLiteral("audio"), QStringLiteral("port")).toInt());
            // Video packets, sound datagrams and heartbeats flow.
            QVERIFY(!peer.waitForRecords(QStringLiteral("video"), QStringLiteral("packet"), 2, 15000).isEmpty());
            QVERIFY(!peer.waitForRecords(QStringLiteral("input"), QStringLiteral("connected"), 1, 10000).isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(requests(peer, QStringLiteral("OPTIONS")).size() >= 2, 10000);
            QVERIFY(!peer.waitForRecords(QStringLiteral("audio"), QStringLiteral("datagram"), 1, 10000).isEmpty());
            QCOMPARE(power.acquired.load(), 1);
            QCOMPARE(stream.errors.count(), 0);
        }
        QCOMPARE(power.released.load(), 1);

        const QJsonArray all = requests(peer);
        QVERIFY(all.size() >= 5);
        // CSeq counts every request from 0: video SETUP, audio SETUP, then OPTIONS..., TEARDOWN.
        for (int i = 0; i < all.size(); ++i)
            QCOMPARE(all.at(i).toObject().value(QStringLiteral("cseq")).toInt(), i);
        const QJsonObject videoSetup = all.at(0).toObject();
        const QJsonObject audioSetup = all.at(1).toObject();
        QCOMPARE(videoSetup.value(QStringLiteral("verb")).toString(), QStringLiteral("SETUP"));
        QCOMPARE(audioSetup.value(QStringLiteral("verb")).toString(), QStringLiteral("SETUP"));
        QCOMPARE(videoSetup.value(QStringLiteral("head")).toString().toLatin1(),
                 rtsp::requestHeader(rtsp::Verb::Setup, peer.address(), 0, bodyOf(videoSetup).size()));
        QCOMPARE(all.at(2).toObject().value(QStringLiteral("head")).toString().toLatin1(),
                 rtsp::requestHeader(rtsp::Verb::Options, peer.address(), 2, 0));

        // The bodies as the receiver decoded them.
        HardInfoManager identity;
        const QJsonObject video =
            videoSetup.value(QStringLiteral("plist")).toObject().value(QStringLiteral("streams")).toArray().at(0).toObject();
        QCOMPARE(video.value(QStringLiteral("type")).toInt(), 110);
        QCOMPARE(video.value(QStringLiteral("windowStream")).toBool(), true);
        QCOMPARE(video.value(QStringLiteral("window8upVersion")).toBool(), true);
        QCOMPARE(video.value(QStringLiteral("machine_name")).toObject().value(QStringLiteral("bytes")).toString(),
                 QString::fromLatin1(QStringLiteral("Meeting Room PC").toUtf8().toHex()));
        QCOMPARE(video.value(QStringLiteral("machine_ip")).toObject().value(QStringLiteral("text")).toString(),
                 identity.getIpAddress());
        QCOMPARE(video.value(QStringLiteral("machine_mac_address")).toObject().value(QStringLiteral("text")).toString(),
                 identity.getMacAddress());
        const QJsonObject audio =
            audioSetup.value(QStringLiteral("plist")).toObject().value(QStringLiteral("streams")).toArray().at(0).toObject();
        QCOMPARE(audio.value(QStringLiteral("type")).toInt(), 96);
        QCOMPARE(audio.value(QStringLiteral("audioFormat")).toInt(), 16777216);

        // Exactly one TEARDOWN, last, with the video SETUP's body.
        const QJsonArray teardowns = requests(peer, QStringLiteral("TEARDOWN"));
        QCOMPARE(teardowns.size(), 1);
        QCOMPARE(all.last().toObject().value(QStringLiteral("verb")).toString(), QStringLiteral("TEARDOWN"));
        QCOMPARE(bodyOf(teardowns.at(0).toObject()), bodyOf(videoSetup));
    }

    void errors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("setupSucceeds");
        QTest::addColumn<int>("heartbeats"); // OPTIONS sent by the time of the error (-1: any number)
        QTest::newRow("nothing on 51040")
            << QStringList{"--services", "rtsp,video", "--set", "rtsp.mode=refuse"} << 256 << false << 0;
        QTest::newRow("51040 never answers the connect")
            << QStringList{"--services", "rtsp,video", "--set", "rtsp.mode=stall"} << 256 << false << 0;
        // The fourth failed heartbeat in a row ends the stream, not a later one.
        QTest::newRow("silent heartbeats")
            << QStringList{"--services", "rtsp,video,input", "--set", "rtsp.mode=silent_options"} << 258 << true << 4;
        // Bytes that never make up a reply are no answer either.
        QTest::newRow("dripping heartbeats")
            << QStringList{"--services", "rtsp,video,input", "--set", "rtsp.mode=drip_options"} << 258 << true << 4;
        QTest::newRow("nothing on 51030") << QStringList{"--services", "rtsp,input"} << 260 << true << -1;
        QTest::newRow("video closed mid-stream")
            << QStringList{"--services", "rtsp,video,input", "--set", "video.close_after=3"} << 259 << true << -1;
    }
    void errors()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(bool, setupSucceeds);
        ReceiverPeer peer;
        QVERIFY(peer.start(args));
        Stream stream(peer.address());
        stream.rtsp->startRTSP();
        QFETCH(int, heartbeats);
        QTRY_COMPARE_WITH_TIMEOUT(stream.errors.count(), 1, 20000);
        QCOMPARE(stream.errors.at(0).at(0).toInt(), code);
        QCOMPARE(stream.success.count(), setupSucceeds ? 1 : 0);
        if (heartbeats >= 0)
            QCOMPARE(requests(peer, QStringLiteral("OPTIONS")).size(), heartbeats);
        stream.rtsp->stopRTSP();
        // A stream that failed never says goodbye.
        QCOMPARE(requests(peer, QStringLiteral("TEARDOWN")).size(), 0);
        if (!setupSucceeds)
            QCOMPARE(peer.records(QStringLiteral("video")).size(), 0);
    }

    void replies_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<bool>("sound");
        QTest::newRow("reply in pieces") << "rtsp.split_reply=true" << true;
        QTest::newRow("no dataPort") << "rtsp.no_dataport=true" << false;
        QTest::newRow("body over 4096 bytes") << "rtsp.long_body=true" << false;
        QTest::newRow("dataPort out of range") << "rtsp.data_port=70000" << false;
        QTest::newRow("reason phrase with blanks") << "rtsp.reason=OK Fine" << true;
        QTest::newRow("audio reply already buffered") << "rtsp.replies_ahead=true" << true;
    }
    void replies()
    {
        QFETCH(QString, option);
        QFETCH(bool, sound);
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("rtsp,video,audio,input"),
                            QStringLiteral("--set"), option}));
        Stream stream(peer.address());
        stream.rtsp->startRTSP();
        if (option.contains(QLatin1String("replies_ahead"))) {
            // The reply is in hand as the audio SETUP goes out: no reply wait follows it.
            QCOMPARE(peer.waitForRecords(QStringLiteral("rtsp"), QStringLiteral("request"), 2, 10000).size(), 2);
            QElapsedTimer sinceSetup;
            sinceSetup.start();
            QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 20000);
            QVERIFY2(sinceSetup.elapsed() < 2000, qPrintable(QString::number(sinceSetup.elapsed())));
        }
        // Without a sound port the stream still starts.
        QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 20000);
        QCOMPARE(stream.rtsp->audioDataPort() > 0, sound);
        QVERIFY(!peer.waitForRecords(QStringLiteral("video"), QStringLiteral("packet"), 1, 15000).isEmpty());
        if (sound)
            QVERIFY(!peer.waitForRecords(QStringLiteral("audio"), QStringLiteral("datagram"), 1, 10000).isEmpty());
        QCOMPARE(stream.errors.count(), 0);
    }

    // No video encoder on this machine: the stream fails before it reports itself started,
    // starts no pipeline and says no goodbye; the start sees the run that ended at once.
    void missingVideoEncoderFailsBeforeTheStart()
    {
        MissingVideoEncoder missing;
        ReceiverPeer peer;
        QVERIFY(peer.start({"--services", "rtsp,video,audio,input"}));
        Stream stream(peer.address());
        QSignalSpy ended(stream.rtsp, &desktop_rtsp::streamEnded);
        stream.rtsp->startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(stream.errors.count(), 1, 15000);
        // It ends by itself, with no stop asked for.
        QVERIFY(ended.count() == 1 || ended.wait(5000));
        QVERIFY(!stream.rtsp->isActive());
        QCOMPARE(stream.errors.at(0).at(0).toInt(), int(StreamVideoEncoderMissing));
        QCOMPARE(stream.success.count(), 0);
        stream.rtsp->stopRTSP();
        QCOMPARE(requests(peer, QStringLiteral("SETUP")).size(), 2);
        QCOMPARE(requests(peer, QStringLiteral("OPTIONS")).size(), 0);
        QCOMPARE(requests(peer, QStringLiteral("TEARDOWN")).size(), 0);
        QCOMPARE(peer.records(QStringLiteral("video")).size(), 0);
        QCOMPARE(peer.records(QStringLiteral("input")).size(), 0);
    }

    void startOnARunningStreamReturns()
    {
        ReceiverPeer peer;
        QVERIFY(peer.start({"--services", "rtsp,video,input"}));
        Stream stream(peer.address());
        stream.rtsp->startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 15000);
        QElapsedTimer timer;
        timer.start();
        stream.rtsp->startRTSP();
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        // The same stream goes on: no second SETUP exchange.
        QTRY_VERIFY_WITH_TIMEOUT(requests(peer, QStringLiteral("OPTIONS")).size() >= 2, 10000);
        QCOMPARE(requests(peer, QStringLiteral("SETUP")).size(), 2);
        QCOMPARE(stream.success.count(), 1);
        QCOMPARE(stream.errors.count(), 0);
    }

    void connectWaitIsThreeSeconds()
    {
        ReceiverPeer peer;
        QVERIFY(peer.start({"--services", "rtsp", "--set", "rtsp.mode=stall"}));
        Stream stream(peer.address());
        QElapsedTimer timer;
        timer.start();
        stream.rtsp->startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(stream.errors.count(), 1, 20000);
        // 3000 ms of waiting and a 40 ms pause; a loaded machine may add to it, never take away.
        QVERIFY2(timer.elapsed() >= 3000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(stream.errors.at(0).at(0).toInt(), 256);
    }

    void controlClosedMidStreamGives258AtOnce()
    {
        ReceiverPeer peer;
        QVERIFY(peer.start({"--services", "rtsp,video,input"}));
        Stream stream(peer.address());
        stream.rtsp->startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(requests(peer, QStringLiteral("OPTIONS")).size() >= 1, 10000);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(peer.call(QStringLiteral("rtsp"), QStringLiteral("close")).toInt() >= 1);
        QTRY_COMPARE_WITH_TIMEOUT(stream.errors.count(), 1, 10000);
        QCOMPARE(stream.errors.at(0).at(0).toInt(), 258);
        // Seen on the closed socket, not after four silent heartbeats (4 s and more).
        QVERIFY2(timer.elapsed() < 3500, qPrintable(QString::number(timer.elapsed())));
        stream.rtsp->stopRTSP();
        QCOMPARE(requests(peer, QStringLiteral("TEARDOWN")).size(), 0);
    }

    void noPrivateThreadOutlivesTheStop()
    {
        const int before = privateThreads();
        ReceiverPeer peer;
        QVERIFY(peer.start({"--services", "rtsp,video,audio,input"}));
        Stream stream(peer.address());
        stream.rtsp->startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 15000);
        QVERIFY(!peer.waitForRecords(QStringLiteral("audio"), QStringLiteral("datagram"), 1, 10000).isEmpty());
        QVERIFY(privateThreads() > before);
        stream.rtsp->stopRTSP();
        // The stream control's, the video pipeline's, the sound's and the input channel's.
        QTRY_COMPARE_WITH_TIMEOUT(privateThreads(), before, 5000);
    }

    void reconnectingEndsWithoutTeardown()
    {
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("rtsp,video,input")}));
        Stream stream(peer.address());
        stream.rtsp->startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 15000);
        stream.rtsp->setReconnecting(true);
        stream.rtsp->stopRTSP();
        QVERIFY(peer.waitForRecords(QStringLiteral("video"), QStringLiteral("close"), 1, 5000).size() == 1);
        QCOMPARE(requests(peer, QStringLiteral("TEARDOWN")).size(), 0);
        QCOMPARE(stream.errors.count(), 0);
    }

    // A stop asked for while the receiver keeps the stream waiting returns at once; the
    // stream leaves its wait within moments (not the 3000 ms reply waits) and reports
    // its end. A stream stopped before it came up reports no success.
    void requestedStopEndsTheWaits_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("cameUp");
        QTest::newRow("SETUP never answered") << "silent" << false;
        QTest::newRow("heartbeat never answered") << "silent_options" << true;
    }
    void requestedStopEndsTheWaits()
    {
        QFETCH(QString, mode);
        QFETCH(bool, cameUp);
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("rtsp,video,input"), QStringLiteral("--set"),
                            QStringLiteral("rtsp.mode=") + mode}));
        Stream stream(peer.address());
        QSignalSpy ended(stream.rtsp, &desktop_rtsp::streamEnded);
        std::atomic<qint64> endedAt{0};
        QObject::connect(
            stream.rtsp, &desktop_rtsp::streamEnded, stream.rtsp, [&endedAt] { endedAt = QDateTime::currentMSecsSinceEpoch(); },
            Qt::DirectConnection);
        stream.rtsp->startRTSP();
        if (cameUp)
            QTRY_COMPARE_WITH_TIMEOUT(requests(peer, QStringLiteral("OPTIONS")).size(), 1, 15000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(requests(peer, QStringLiteral("SETUP")).size(), 1, 15000);
        owntime::Timer asking;
        asking.start();
        const qint64 stoppedAt = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(stream.rtsp->requestStop());
        QVERIFY2(asking.elapsed() < 50, qPrintable(QString::number(asking.elapsed())));
        // A stop by the user still says goodbye: the first thing the stream does once out
        // of its wait, before its pipelines are stopped (which a slow build takes its time for).
        QTRY_COMPARE_WITH_TIMEOUT(requests(peer, QStringLiteral("TEARDOWN")).size(), 1, 5000);
        const qint64 goodbyeAt = qint64(recordsOf(peer, QStringLiteral("TEARDOWN")).first()
                                            .toObject().value(QStringLiteral("time")).toDouble() * 1000);
        QVERIFY2(goodbyeAt - stoppedAt < 1000, qPrintable(QString::number(goodbyeAt - stoppedAt)));
        // What the user waits for is the end (the start button comes back with it): the
        // pipelines stopped and their threads joined, a sanitized build's several times slower.
        QVERIFY(ended.count() == 1 || ended.wait(10000));
        QVERIFY2(endedAt - stoppedAt < 1000 * kSlowdown, qPrintable(QString::number(endedAt - stoppedAt)));
        QVERIFY(!stream.rtsp->isActive());
        QCOMPARE(stream.success.count(), cameUp ? 1 : 0);
        QCOMPARE(stream.errors.count(), 0);
    }

    // From the moment a stop is asked for, the receiver's input is injected no more, while
    // the stream still ends its pipelines (here its sound, held up in a read): the input
    // channel watches the stream's stop itself rather than waiting to be ended last.
    void stopEndsTheInputBeforeThePipelines()
    {
        platform::FakeInput input;
        platform::ScopedBackend<platform::Input> useInput(&input);
        std::atomic<bool> holding{true};
        const int heldPacket = 20;
        platform::FakeAudio audio;
        audio.realTime = true;
        audio.packets.assign(3000, platform::FakeAudio::Packet());
        audio.beforePacket = [&holding](int index) {
            QElapsedTimer held;
            held.start();
            while (index == heldPacket && holding.load() && held.elapsed() < 30000)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        platform::ScopedBackend<platform::Audio> useAudio(&audio);
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("rtsp,video,audio,input")}));
        Stream stream(peer.address());
        struct LetGo
        {
            std::atomic<bool> &holding;
            ~LetGo() { holding.store(false); }
        } letGo{holding};
        stream.rtsp->startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(stream.success.count(), 1, 15000);
        QVERIFY(!peer.waitForRecords(QStringLiteral("input"), QStringLiteral("connected"), 1, 10000).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(audio.packetsHandedOut(), heldPacket, 10000);
        const QByteArray pair = msg::mouseLE(2, 480, 270) + msg::mouseLE(2, 1440, 810);
        peer.call(QStringLiteral("input"), QStringLiteral("flood"),
                  QJsonObject{{"hex", QString::fromLatin1(pair.toHex())}, {"bytes", 1 << 30}});
        QTRY_VERIFY_WITH_TIMEOUT(!input.calls().isEmpty(), 10000);

        QElapsedTimer sinceStop;
        sinceStop.start();
        QVERIFY(stream.rtsp->requestStop());
        // Out of its loop the stream says goodbye first, then ends its pipelines.
        QTRY_COMPARE_WITH_TIMEOUT(requests(peer, QStringLiteral("TEARDOWN")).size(), 1, 5000);
        QTest::qWait(int(qMax<qint64>(0, 100 * kSlowdown - sinceStop.elapsed())));
        input.clear();
        const qint64 clearedAt = sinceStop.elapsed();
        QTest::qWait(500);
        const int injected = input.calls().size();
        // The premise: the sound still holds the stream's end.
        QVERIFY(stream.rtsp->isActive());
        QVERIFY2(injected == 0, qPrintable(QStringLiteral("%1 injections from %2 ms after the stop on")
                                               .arg(injected).arg(clearedAt)));
        holding.store(false);
        QVERIFY(!peer.waitForRecords(QStringLiteral("input"), QStringLiteral("closed"), 1, 10000).isEmpty());
    }
};

QTEST_MAIN(TestStreamControl)
#include "tst_stream_control.moc"
