// The capture loop against a scripted device: what is handed on (two channels
// at most, wide packets in pieces, holes skipped), the sound switch per packet
// with the speakers' mute following it, and the mute state given back.
#include "core/audio/audiorecorder.h"

#include "core/settings/settings.h"
#include "platform/fake/fake_audio.h"

#include <QSettings>
#include <QtTest>

#include <thread>

using platform::AudioResult;
using platform::FakeAudio;

namespace {

// What the callback saw.
struct Handed
{
    QByteArray bytes;
    QVector<int> pieceBytes;
    QVector<int> packetIndex; // which scripted packet each piece came from
    int rate = 0;
    int channels = 0;
    int failOnCall = -1;      // answer -1 on this call
    int currentPacket = -1;   // set by the device hook
};

int collect(void *user, const uint8_t *data, int bytes, int rate, int channels)
{
    auto *h = static_cast<Handed *>(user);
    const int call = h->pieceBytes.size();
    h->bytes.append(reinterpret_cast<const char *>(data), bytes);
    h->pieceBytes.append(bytes);
    h->packetIndex.append(h->currentPacket);
    h->rate = rate;
    h->channels = channels;
    return call == h->failOnCall ? -1 : 0;
}

void setSwitch(const QVariant &value)
{
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    if (value.isValid())
        settings.setValue(QStringLiteral("sound_enable"), value);
    else
        settings.remove(QStringLiteral("sound_enable"));
}

std::vector<FakeAudio::Packet> packets(int count, uint32_t frames)
{
    return std::vector<FakeAudio::Packet>(size_t(count), FakeAudio::Packet{frames, false});
}

// Runs the loop until every scripted packet was handed out (or the loop ended by
// itself), then stops it; the loop's result.
int runScript(AudioRecorder &recorder, FakeAudio &fake)
{
    int result = 0;
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        result = recorder.record();
        ended = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!ended && fake.packetsHandedOut() < int(fake.packets.size()) && timer.elapsed() < 20000)
        QThread::msleep(2);
    recorder.stop();
    loop.join();
    return result;
}

// The first two channels of the fake's samples, as the recorder should hand them on.
QByteArray expectedStereo(const FakeAudio &fake, int64_t frames)
{
    const int kept = qMin(fake.channels, 2);
    QByteArray out;
    for (int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < kept; ++c) {
            const float v = fake.sample(i, c);
            out.append(reinterpret_cast<const char *>(&v), sizeof(v));
        }
    }
    return out;
}

} // namespace

class TestAudioRecorder : public QObject
{
    Q_OBJECT
private slots:
    void init() { setSwitch(1); }

    void handsOnTwoChannelsAtMost_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::newRow("mono") << 1 << 44100;
        QTest::newRow("stereo") << 2 << 48000;
        QTest::newRow("5.1") << 6 << 48000;
        QTest::newRow("7.1") << 8 << 96000;
    }

    void handsOnTwoChannelsAtMost()
    {
        QFETCH(int, channels);
        QFETCH(int, rate);
        FakeAudio fake;
        fake.channels = channels;
        fake.sampleRate = rate;
        fake.packets = packets(5, 441);
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        {
            AudioRecorder recorder;
            recorder.setCallback(collect, &handed);
            QCOMPARE(runScript(recorder, fake), 0);
            QCOMPARE(recorder.lastBytes(), 441 * qMin(channels, 2) * 4);
            QCOMPARE(recorder.lastChannels(), qMin(channels, 2));
            QCOMPARE(recorder.lastSampleRate(), rate);
        }
        QCOMPARE(handed.pieceBytes.size(), 5);
        QCOMPARE(handed.channels, qMin(channels, 2));
        QCOMPARE(handed.rate, rate);
        QCOMPARE(handed.bytes, expectedStereo(fake, 5 * 441));
    }

    // A wide device's packet whose two-channel copy exceeds the work area is
    // handed on in pieces that fit it, with nothing lost or repeated.
    void widePacketGoesInPieces()
    {
        FakeAudio fake;
        fake.channels = 6;
        fake.packets = packets(2, 20000); // 160000 bytes in two channels each
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        AudioRecorder recorder;
        recorder.setCallback(collect, &handed);
        QCOMPARE(runScript(recorder, fake), 0);
        QVERIFY(handed.pieceBytes.size() >= 6);
        for (int bytes : handed.pieceBytes)
            QVERIFY(bytes > 0 && bytes <= AudioRecorder::kStereoAreaBytes);
        QCOMPARE(handed.bytes, expectedStereo(fake, 40000));
    }

    void holesAreNotHandedOn()
    {
        FakeAudio fake;
        fake.packets = {{480, false}, {480, true}, {480, false}};
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        fake.beforePacket = [&](int index) { handed.currentPacket = index; };
        AudioRecorder recorder;
        recorder.setCallback(collect, &handed);
        QCOMPARE(runScript(recorder, fake), 0);
        QCOMPARE(handed.packetIndex, (QVector<int>{0, 2}));
    }

    // Only 1 means on: sending and the speakers' mute follow the same test.
    void soundSwitchValues_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("initiallyMuted");
        QTest::addColumn<bool>("sends");
        QTest::newRow("1") << QVariant(1) << false << true;
        QTest::newRow("missing key reads as 1") << QVariant() << false << true;
        QTest::newRow("0") << QVariant(0) << false << false;
        QTest::newRow("2") << QVariant(2) << false << false;
        QTest::newRow("-1") << QVariant(-1) << false << false;
        QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << false << false;
        QTest::newRow("0, speakers muted before") << QVariant(0) << true << false;
        QTest::newRow("1, speakers muted before") << QVariant(1) << true << true;
    }

    void soundSwitchValues()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, initiallyMuted);
        QFETCH(bool, sends);
        setSwitch(value);
        FakeAudio fake;
        fake.initiallyMuted = initiallyMuted;
        fake.packets = packets(4, 480);
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        QVector<bool> mutedBefore; // the mute state as each later packet arrives
        fake.beforePacket = [&](int index) {
            if (index > 0)
                mutedBefore.append(fake.muted());
        };
        {
            AudioRecorder recorder;
            recorder.setCallback(collect, &handed);
            QCOMPARE(runScript(recorder, fake), 0);
            QCOMPARE(handed.pieceBytes.size(), sends ? 4 : 0);
            QCOMPARE(mutedBefore, QVector<bool>(3, sends));
            // The mute is set once, on the first packet, and only when it differs.
            QCOMPARE(fake.muteCalls().size(), sends == initiallyMuted ? 0 : 1);
        }
        // The speakers get back what they had before the capture.
        QCOMPARE(fake.mutedAtDestruction(), initiallyMuted ? 1 : 0);
    }

    // The switch flipped during the capture takes effect on the next packet:
    // the speakers are unmuted and nothing is handed on, then both come back.
    void switchFlippedDuringCapture()
    {
        FakeAudio fake;
        fake.packets = packets(9, 480);
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        QVector<bool> mutedAfter(9, false);
        fake.beforePacket = [&](int index) {
            handed.currentPacket = index;
            if (index > 0)
                mutedAfter[index - 1] = fake.muted();
            if (index == 3)
                setSwitch(0);
            if (index == 6)
                setSwitch(1);
        };
        AudioRecorder recorder;
        recorder.setCallback(collect, &handed);
        QCOMPARE(runScript(recorder, fake), 0);
        QCOMPARE(handed.packetIndex, (QVector<int>{0, 1, 2, 6, 7, 8}));
        mutedAfter[8] = fake.muted();
        QCOMPARE(mutedAfter, (QVector<bool>{true, true, true, false, false, false, true, true, true}));
        QCOMPARE(fake.muteCalls(), (QVector<bool>{true, false, true}));
    }

    void deviceFailures_data()
    {
        QTest::addColumn<int>("openResult");
        QTest::addColumn<int>("startResult");
        QTest::newRow("no server") << int(AudioResult::noServer) << int(AudioResult::ok);
        QTest::newRow("no device") << int(AudioResult::noDevice) << int(AudioResult::ok);
        QTest::newRow("refused") << int(AudioResult::error) << int(AudioResult::ok);
        QTest::newRow("start fails") << int(AudioResult::ok) << int(AudioResult::error);
    }

    void deviceFailures()
    {
        QFETCH(int, openResult);
        QFETCH(int, startResult);
        FakeAudio fake;
        fake.openResult = AudioResult(openResult);
        fake.startResult = AudioResult(startResult);
        fake.packets = packets(3, 480);
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        {
            AudioRecorder recorder;
            recorder.setCallback(collect, &handed);
            QCOMPARE(recorder.record(), -1); // returns at once, nothing to stop
        }
        QCOMPARE(handed.pieceBytes.size(), 0);
        QVERIFY(fake.muteCalls().isEmpty());
        QCOMPARE(fake.destroyed(), fake.openResult == AudioResult::ok ? 1 : 0);
    }

    // A read error ends the loop; the speakers still get their mute state back.
    void readErrorEndsCapture()
    {
        FakeAudio fake;
        fake.packets = packets(10, 480);
        fake.failAfterPackets = 3;
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        {
            AudioRecorder recorder;
            recorder.setCallback(collect, &handed);
            QCOMPARE(recorder.record(), -1);
            QVERIFY(fake.muted());
        }
        QCOMPARE(handed.pieceBytes.size(), 3);
        QCOMPARE(fake.mutedAtDestruction(), 0);
    }

    void negativeCallbackEndsCapture()
    {
        FakeAudio fake;
        fake.packets = packets(10, 480);
        platform::ScopedBackend<platform::Audio> backend(&fake);
        Handed handed;
        handed.failOnCall = 1;
        AudioRecorder recorder;
        recorder.setCallback(collect, &handed);
        recorder.record(); // ends by itself
        QCOMPARE(handed.pieceBytes.size(), 2);
        QCOMPARE(fake.packetsHandedOut(), 2);
    }

    void stopEndsIdleCapture()
    {
        FakeAudio fake; // no packets ever arrive
        platform::ScopedBackend<platform::Audio> backend(&fake);
        AudioRecorder recorder;
        std::thread stopper([&] {
            QThread::msleep(100);
            recorder.stop();
        });
        QCOMPARE(recorder.record(), 0);
        stopper.join();
    }
};

QTEST_GUILESS_MAIN(TestAudioRecorder)
#include "tst_audiorecorder.moc"
