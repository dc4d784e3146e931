// The whole sound pipeline over a scripted device, sending to the simulated
// receiver's audio port: the datagrams field by field and what they carry,
// packets larger than the work areas, the sound switch, a missing encoder,
// device failures and the start/stop races.
#include "core/audio/desktop_audio.h"

#include "aac_reader.h"
#include "core/settings/settings.h"
#include "logging/destination.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/fake/fake_audio.h"
#include "receiverpeer.h"
#include "testenv.h"

#include <QSettings>
#include <memory>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

using platform::AudioResult;
using platform::FakeAudio;

namespace {

struct Received
{
    QByteArray bytes;
    QString from;
};

QVector<Received> received(ReceiverPeer &peer)
{
    QVector<Received> out;
    for (const QJsonValue &v : peer.records(QStringLiteral("audio"))) {
        const QJsonObject rec = v.toObject();
        if (rec.value(QStringLiteral("kind")).toString() != QLatin1String("datagram"))
            continue;
        const QJsonObject data = rec.value(QStringLiteral("data")).toObject();
        out.append({QByteArray::fromHex(data.value(QStringLiteral("hex")).toString().toLatin1()),
                    data.value(QStringLiteral("from")).toString()});
    }
    return out;
}

// The encoder the receivers need where the build has it, FFmpeg's own otherwise.
const QByteArray kTestEncoder(TELVANO_HAVE_FDK_AAC || avcodec_find_encoder_by_name("libfdk_aac") ? "libfdk_aac"
                                                                                               : "aac");

// Decodes the payloads of every datagram so far.
int decodeAll(const QVector<Received> &datagrams, AacReader &reader)
{
    for (const Received &d : datagrams) {
        if (reader.decode(d.bytes.mid(12)) < 0)
            return -1;
    }
    return reader.left().size();
}

// Polls the receiver until its datagrams decode to at least `frames` samples.
bool waitForSound(ReceiverPeer &peer, int frames, int timeoutMs, const QByteArray &encoder = kTestEncoder)
{
    QElapsedTimer timer;
    timer.start();
    do {
        AacReader reader(AacReader::configFor(encoder));
        if (decodeAll(received(peer), reader) >= frames)
            return true;
        QThread::msleep(100);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

std::vector<FakeAudio::Packet> packets(int count, uint32_t frames)
{
    return std::vector<FakeAudio::Packet>(size_t(count), FakeAudio::Packet{frames, false});
}

QMutex sLogMutex;
QStringList sErrorLines;

void collectErrors(const QString &message, Logging::Level level)
{
    if (level < Logging::ErrorLevel)
        return;
    QMutexLocker lock(&sLogMutex);
    sErrorLines.append(message);
}

} // namespace

class TestDesktopAudio : public QObject
{
    Q_OBJECT
private:
    ReceiverPeer mPeer;
    int mPort = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(mPeer.start({QStringLiteral("--services"), QStringLiteral("audio")}));
        mPort = mPeer.call(QStringLiteral("audio"), QStringLiteral("port")).toInt();
        QVERIFY(mPort > 0);
        Logging::Logger::instance().addDestination(Logging::MakeFunctorDestination(collectErrors));
    }

    void init()
    {
        mPeer.clear(QStringLiteral("audio"));
        setSoundEnable(1);
    }

    // Every datagram: 0x80 0x60, sequence from 0 counting up by one, the tick
    // count at sending (never decreasing), 01 00 00 00, then at most 2036 bytes
    // of AAC that carry the device's two tones: AAC-ELD from "libfdk_aac" where
    // the build has it, and AAC-LC from the fall back.
    void datagramsFieldByField_data()
    {
        QTest::addColumn<QByteArray>("encoder");
        if (kTestEncoder == "libfdk_aac")
            QTest::newRow("libfdk_aac") << QByteArray("libfdk_aac");
        QTest::newRow("aac") << QByteArray("aac");
    }

    void datagramsFieldByField()
    {
        QFETCH(QByteArray, encoder);
        FakeAudio fake;
        fake.packets = packets(300, 480); // 3 s of 10 ms packets at 48000 Hz
        fake.realTime = true;
        platform::ScopedBackend<platform::Audio> backend(&fake);

        const uint32_t before = platform::tickCount();
        desktop_audio audio(mPeer.address(), mPort, encoder);
        audio.startRecorder();
        QVERIFY(waitForSound(mPeer, 44100, 20000, encoder)); // a second of sound
        audio.stopRecorder();
        const uint32_t after = platform::tickCount();

        const QVector<Received> datagrams = received(mPeer);
        QVERIFY(datagrams.size() > 20);
        uint32_t previous = before;
        for (int i = 0; i < datagrams.size(); ++i) {
            const QByteArray &d = datagrams[i].bytes;
            QVERIFY2(d.size() > 12 && d.size() <= 2048, qPrintable(QString::number(d.size())));
            QCOMPARE(uint8_t(d[0]), uint8_t(0x80));
            QCOMPARE(uint8_t(d[1]), uint8_t(0x60));
            QCOMPARE(uint8_t(d[2]) << 8 | uint8_t(d[3]), i);
            const uint32_t ticks = uint32_t(uint8_t(d[4])) << 24 | uint32_t(uint8_t(d[5])) << 16 |
                                   uint32_t(uint8_t(d[6])) << 8 | uint32_t(uint8_t(d[7]));
            QVERIFY(platform::ticksSince(previous, ticks) <= platform::ticksSince(previous, after));
            previous = ticks;
            QCOMPARE(d.mid(8, 4), QByteArray::fromHex("01000000"));
            QCOMPARE(datagrams[i].from, testenv::senderIp());
        }

        AacReader reader(AacReader::configFor(encoder));
        const int n = decodeAll(datagrams, reader);
        QVERIFY(n > 44100);
        for (int size : reader.frameSizes())
            QCOMPARE(size, encoder == "libfdk_aac" ? 480 : 1024);
        // The fake plays 440 Hz on the left and 880 Hz on the right.
        QVERIFY(toneLevel(reader.left(), n / 2, n, 440.0) > 0.15);
        QVERIFY(toneLevel(reader.right(), n / 2, n, 880.0) > 0.15);
        QVERIFY(toneLevel(reader.left(), n / 2, n, 880.0) < 0.02);
        QCOMPARE(fake.mutedAtDestruction(), 0);
    }

    // A six-channel device in packets far over the 4096-byte work area: the
    // first two channels arrive, every sample of them, in datagrams that fit.
    void packetsOverWorkAreas()
    {
        FakeAudio fake;
        fake.channels = 6;
        fake.packets = packets(40, 3000); // 72000 bytes each, 24000 in two channels
        platform::ScopedBackend<platform::Audio> backend(&fake);

        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        const int expected = int(40LL * 3000 * 44100 / 48000);
        QTRY_VERIFY_WITH_TIMEOUT(fake.packetsHandedOut() == 40, 10000);
        // All but the encoder's look-ahead and the frame still filling.
        QVERIFY(waitForSound(mPeer, expected - 3 * 1024, 20000));
        audio.stopRecorder();

        const QVector<Received> datagrams = received(mPeer);
        for (int i = 0; i < datagrams.size(); ++i) {
            QVERIFY(datagrams[i].bytes.size() <= 2048);
            QCOMPARE(uint8_t(datagrams[i].bytes[2]) << 8 | uint8_t(datagrams[i].bytes[3]), i);
        }
        AacReader reader(AacReader::configFor(kTestEncoder));
        const int n = decodeAll(datagrams, reader);
        QVERIFY(n <= expected);
        QVERIFY(toneLevel(reader.left(), n / 4, n, 440.0) > 0.15);
        QVERIFY(toneLevel(reader.right(), n / 4, n, 880.0) > 0.15);
        // The third channel (1320 Hz) stays out.
        QVERIFY(toneLevel(reader.left(), n / 4, n, 1320.0) < 0.02);
        QVERIFY(toneLevel(reader.right(), n / 4, n, 1320.0) < 0.02);
    }

    // A 44100 Hz mono device: every piece of a packet completes two or three
    // frames at once. With AAC-LC they share a datagram; AAC-ELD packets, which a
    // decoder cannot tell apart back to back, go one per datagram. Either way
    // every frame reaches the receiver and decodes.
    void severalFramesPerPiece_data()
    {
        QTest::addColumn<QByteArray>("encoder");
        QTest::addColumn<int>("framesPerDatagram"); // 0: any number
        if (kTestEncoder == "libfdk_aac")
            QTest::newRow("libfdk_aac") << QByteArray("libfdk_aac") << 480;
        QTest::newRow("aac") << QByteArray("aac") << 0;
    }

    void severalFramesPerPiece()
    {
        QFETCH(QByteArray, encoder);
        QFETCH(int, framesPerDatagram);
        FakeAudio fake;
        fake.sampleRate = 44100;
        fake.channels = 1;
        fake.sample = [](int64_t frame, int) { return float(0.25 * std::sin(2.0 * M_PI * 1000.0 * double(frame) / 44100.0)); };
        fake.packets = packets(50, 4410); // 100 ms each, four pieces
        platform::ScopedBackend<platform::Audio> backend(&fake);
        desktop_audio audio(mPeer.address(), mPort, encoder);
        audio.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(fake.packetsHandedOut() == 50, 10000);
        const int expected = 50 * 4410;
        // All but the encoder's look-ahead and the frame still filling.
        QVERIFY(waitForSound(mPeer, expected - 3 * 1024, 20000, encoder));
        audio.stopRecorder();

        AacReader reader(AacReader::configFor(encoder));
        for (const Received &d : received(mPeer)) {
            const int frames = reader.decode(d.bytes.mid(12));
            QVERIFY(frames > 0);
            if (framesPerDatagram > 0)
                QCOMPARE(frames, framesPerDatagram);
        }
        const int n = reader.left().size();
        QVERIFY(n <= expected);
        QVERIFY(toneLevel(reader.left(), n / 2, n, 1000.0) > 0.15); // mono is spread at -3 dB
        QVERIFY(toneLevel(reader.right(), n / 2, n, 1000.0) > 0.15);
    }

    void switchOffSendsNothing_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("0") << QVariant(0);
        QTest::newRow("2") << QVariant(2);
        QTest::newRow("not a number") << QVariant(QStringLiteral("off"));
    }

    void switchOffSendsNothing()
    {
        QFETCH(QVariant, value);
        QSettings(settingsFilePath(), QSettings::IniFormat).setValue(QStringLiteral("sound_enable"), value);
        FakeAudio fake;
        fake.packets = packets(60, 480);
        fake.realTime = true;
        platform::ScopedBackend<platform::Audio> backend(&fake);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(fake.packetsHandedOut() == 60, 10000);
        audio.stopRecorder();
        QVERIFY(received(mPeer).isEmpty());
        QVERIFY(fake.muteCalls().isEmpty());
    }

    // Off in the middle of the stream: nothing is sent for that stretch, the
    // numbering goes on without a gap when it comes back.
    void switchFlippedDuringStream()
    {
        FakeAudio fake;
        fake.packets = packets(300, 480);
        fake.beforePacket = [](int index) {
            if (index == 100)
                setSoundEnable(0);
            if (index == 200)
                setSoundEnable(1);
        };
        platform::ScopedBackend<platform::Audio> backend(&fake);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(fake.packetsHandedOut() == 300, 10000);
        const int expected = int(200LL * 480 * 44100 / 48000);
        QVERIFY(waitForSound(mPeer, expected - 3 * 1024, 20000));
        audio.stopRecorder();

        const QVector<Received> datagrams = received(mPeer);
        for (int i = 0; i < datagrams.size(); ++i)
            QCOMPARE(uint8_t(datagrams[i].bytes[2]) << 8 | uint8_t(datagrams[i].bytes[3]), i);
        AacReader reader(AacReader::configFor(kTestEncoder));
        QVERIFY(decodeAll(datagrams, reader) <= expected);
        // Muted, unmuted, muted again, and unmuted when the stream ended.
        QCOMPARE(fake.muteCalls(), (QVector<bool>{true, false, true, false}));
        QCOMPARE(fake.mutedAtDestruction(), 0);
    }

    // Without its encoder the pipeline logs one Error line and does not start;
    // its owner goes on (start and stop return). The default one is missing only
    // from a build without fdk-aac and an FFmpeg without its wrapper.
    void missingEncoderDoesNotStart_data()
    {
        QTest::addColumn<QByteArray>("encoder");
        QTest::newRow("default libfdk_aac") << QByteArray();
        QTest::newRow("unknown name") << QByteArray("no_such_encoder");
    }

    void missingEncoderDoesNotStart()
    {
        QFETCH(QByteArray, encoder);
        if (encoder.isEmpty() && kTestEncoder == "libfdk_aac")
            QSKIP("this build has libfdk_aac");
        FakeAudio fake;
        fake.packets = packets(50, 480);
        platform::ScopedBackend<platform::Audio> backend(&fake);
        {
            QMutexLocker lock(&sLogMutex);
            sErrorLines.clear();
        }
        std::unique_ptr<desktop_audio> made(encoder.isEmpty() ? new desktop_audio(mPeer.address(), mPort)
                                                              : new desktop_audio(mPeer.address(), mPort, encoder));
        desktop_audio &audio = *made;
        audio.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(!audio.isRunning(), 5000); // ended by itself
        audio.stopRecorder();
        QVERIFY(QTest::qWaitFor(
            [] {
                QMutexLocker lock(&sLogMutex);
                return !sErrorLines.isEmpty();
            },
            5000));
        QThread::msleep(200); // a second line would be queued by now
        {
            QMutexLocker lock(&sLogMutex);
            QCOMPARE(sErrorLines.size(), 1);
            QVERIFY(sErrorLines.first().contains(QLatin1String(encoder.isEmpty() ? "libfdk_aac" : encoder.constData())));
        }
        QCOMPARE(fake.opened(), 0);
        QVERIFY(received(mPeer).isEmpty());
    }

    // The capture ends by itself on a device failure; the pipeline cleans up
    // without a stop, and a later stop returns at once.
    void deviceFailureEndsCapture_data()
    {
        QTest::addColumn<int>("openResult");
        QTest::addColumn<int>("failAfter");
        QTest::newRow("no server") << int(AudioResult::noServer) << -1;
        QTest::newRow("no device") << int(AudioResult::noDevice) << -1;
        QTest::newRow("read error") << int(AudioResult::ok) << 20;
    }

    void deviceFailureEndsCapture()
    {
        QFETCH(int, openResult);
        QFETCH(int, failAfter);
        FakeAudio fake;
        fake.openResult = AudioResult(openResult);
        fake.failAfterPackets = failAfter;
        fake.packets = packets(100, 480);
        platform::ScopedBackend<platform::Audio> backend(&fake);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(!audio.isRunning(), 10000);
        QCOMPARE(fake.opened(), 1);
        QCOMPARE(fake.destroyed(), fake.openResult == AudioResult::ok ? 1 : 0);
        audio.stopRecorder();
        if (failAfter < 0)
            QVERIFY(received(mPeer).isEmpty());
    }

    // stopRecorder right after startRecorder, several times on one object.
    void stopRightAfterStart()
    {
        FakeAudio fake;
        fake.packets = packets(100000, 480);
        fake.realTime = true;
        platform::ScopedBackend<platform::Audio> backend(&fake);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        for (int cycle = 1; cycle <= 3; ++cycle) {
            audio.startRecorder();
            audio.stopRecorder();
            QCOMPARE(fake.opened(), cycle);
            QCOMPARE(fake.destroyed(), cycle); // the capture loop has ended
            QVERIFY(!audio.isRunning());
        }
    }

    // A stop that comes while the device is still being opened (the start gave
    // up waiting): it returns once the capture, made after it, has ended.
    void stopBeforeRecorderExists()
    {
        FakeAudio fake;
        fake.openDelayMs = 3000;
        fake.packets = packets(1000, 480);
        fake.realTime = true;
        platform::ScopedBackend<platform::Audio> backend(&fake);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        QCOMPARE(fake.opened(), 0); // still opening
        QVERIFY(audio.isRunning());
        audio.stopRecorder();
        QVERIFY(!audio.isRunning());
        QCOMPARE(fake.opened(), 1);
        QCOMPARE(fake.destroyed(), 1);
        QCOMPARE(fake.packetsHandedOut(), 0);
        QVERIFY(received(mPeer).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDesktopAudio)
#include "tst_desktop_audio.moc"
