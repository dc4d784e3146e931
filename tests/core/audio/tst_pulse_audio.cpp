// The sound pipeline on the test's own PulseAudio daemon (null sink "speakers"
// as the default), with a tone played into it: the tone reaches the receiver
// (as AAC-ELD where the build has "libfdk_aac", and as AAC-LC from the fall back),
// the speakers' streams are routed away while the switch is 1 and come back
// when it goes to 0 and when the stream ends, and a missing server or sink
// ends the capture cleanly.
#include "core/audio/desktop_audio.h"

#include "aac_reader.h"
#include "core/settings/settings.h"
#include "platform/audio.h"
#include "pactl.h"
#include "receiverpeer.h"
#include "testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <functional>

namespace {

// The encoder the receivers need where the build has it, FFmpeg's own otherwise.
const QByteArray kTestEncoder(TELVANO_HAVE_FDK_AAC || avcodec_find_encoder_by_name("libfdk_aac") ? "libfdk_aac"
                                                                                               : "aac");
// The level of the tones written below (16000 of 32767).
const double kPlayedLevel = 16000.0 / 32767.0;

// Loaded modules: index, name, arguments.
QVector<QStringList> loadedModules()
{
    QByteArray out;
    testenv::runProgram(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")},
                        &out);
    QVector<QStringList> list;
    for (const QByteArray &line : out.split('\n')) {
        if (!line.trimmed().isEmpty())
            list << QString::fromUtf8(line).split(QLatin1Char('\t'));
    }
    return list;
}

// Everything about the routing that must be as before once a stream ended.
struct Routing
{
    QString defaultSink;
    QStringList modules;
    QStringList sinks;
    QString speakersMute;

    static Routing now()
    {
        Routing r;
        r.defaultSink = pactl::defaultSink();
        for (const QStringList &m : loadedModules())
            r.modules << m.value(1) + QLatin1Char(' ') + m.value(2);
        for (const QJsonValue &v : pactl::list(QStringLiteral("sinks"))) {
            const QJsonObject sink = v.toObject();
            r.sinks << sink.value(QStringLiteral("name")).toString();
            if (sink.value(QStringLiteral("name")).toString() == QLatin1String("speakers"))
                r.speakersMute = sink.value(QStringLiteral("mute")).toVariant().toString();
        }
        return r;
    }
    bool operator==(const Routing &o) const
    {
        return defaultSink == o.defaultSink && modules == o.modules && sinks == o.sinks &&
               speakersMute == o.speakersMute;
    }
};

char *toString(const Routing &r)
{
    return QTest::toString(QStringLiteral("default %1, sinks %2, mute %3, modules %4")
                               .arg(r.defaultSink, r.sinks.join(QLatin1Char(',')), r.speakersMute,
                                    r.modules.join(QLatin1String("; "))));
}

// A tone, 16-bit stereo at 48000 Hz, long enough for any test here.
QString writeTone(int frequency)
{
    const QString path = testenv::tmpDir() + QStringLiteral("/tone%1.wav").arg(frequency);
    const int rate = 48000, seconds = 120, frames = rate * seconds;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 dataBytes = quint32(frames) * 4;
    out.writeRawData("RIFF", 4);
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(2) << quint32(rate) << quint32(rate * 4) << quint16(4)
        << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (int i = 0; i < frames; ++i) {
        const qint16 v = qint16(16000 * std::sin(2.0 * M_PI * frequency * i / rate));
        out << v << v;
    }
    return path;
}

QVector<QByteArray> datagrams(ReceiverPeer &peer)
{
    QVector<QByteArray> out;
    for (const QJsonValue &v : peer.records(QStringLiteral("audio"))) {
        const QJsonObject rec = v.toObject();
        if (rec.value(QStringLiteral("kind")).toString() == QLatin1String("datagram"))
            out << QByteArray::fromHex(
                rec.value(QStringLiteral("data")).toObject().value(QStringLiteral("hex")).toString().toLatin1());
    }
    return out;
}

int decodedFrames(ReceiverPeer &peer, AacReader &reader)
{
    for (const QByteArray &d : datagrams(peer)) {
        if (reader.decode(d.mid(12)) < 0)
            return -1;
    }
    return reader.left().size();
}

// A tone played into the default sink by its own process.
class Player
{
public:
    explicit Player(const QString &file)
    {
        mProcess.start(QStringLiteral("paplay"), {file});
        mProcess.waitForStarted(5000);
    }
    ~Player()
    {
        mProcess.kill();
        mProcess.waitForFinished(5000);
    }
    qint64 pid() const { return mProcess.processId(); }
    QString sink() const { return pactl::sinkOfProcess(pid()); }

private:
    QProcess mProcess;
};

} // namespace

class TestPulseAudio : public QObject
{
    Q_OBJECT
private:
    ReceiverPeer mPeer;
    int mPort = 0;
    QString mTone;
    QString mOtherTone;
    Routing mBefore;

private slots:
    void initTestCase()
    {
        QVERIFY(mPeer.start({QStringLiteral("--services"), QStringLiteral("audio")}));
        mPort = mPeer.call(QStringLiteral("audio"), QStringLiteral("port")).toInt();
        QVERIFY(mPort > 0);
        mTone = writeTone(1000);
        mOtherTone = writeTone(1500);
        QVERIFY(!mTone.isEmpty() && !mOtherTone.isEmpty());
        mBefore = Routing::now();
        QCOMPARE(mBefore.defaultSink, QStringLiteral("speakers"));
    }

    void init()
    {
        mPeer.clear(QStringLiteral("audio"));
        setSoundEnable(1);
    }

    void cleanup() { QCOMPARE(Routing::now(), mBefore); }

    // The tone reaches the receiver while nothing reaches the speakers: streams
    // playing before the stream and streams started during it go to the
    // private sink; afterwards every one is back on the speakers.
    void toneReachesReceiverNotSpeakers()
    {
        Player early(mTone);
        QTRY_VERIFY_WITH_TIMEOUT(early.sink() == QLatin1String("speakers"), 10000);

        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(!early.sink().isEmpty() && early.sink() != QLatin1String("speakers"), 10000);
        const QString privateSink = early.sink();
        QCOMPARE(pactl::defaultSink(), privateSink);
        Player late(mOtherTone);
        QTRY_VERIFY_WITH_TIMEOUT(late.sink() == privateSink, 10000);

        AacReader reader(AacReader::configFor(kTestEncoder));
        QVERIFY(QTest::qWaitFor(
            [&] {
                AacReader r(AacReader::configFor(kTestEncoder));
                return decodedFrames(mPeer, r) > 2 * 44100;
            },
            20000));
        audio.stopRecorder();
        QCOMPARE(early.sink(), QStringLiteral("speakers"));
        QCOMPARE(late.sink(), QStringLiteral("speakers"));

        const QVector<QByteArray> sent = datagrams(mPeer);
        for (int i = 0; i < sent.size(); ++i) {
            QVERIFY(sent[i].size() > 12 && sent[i].size() <= 2048);
            QCOMPARE(uint8_t(sent[i][2]) << 8 | uint8_t(sent[i][3]), i);
        }
        const int n = decodedFrames(mPeer, reader);
        // The last second holds both tones at nearly their played level (0.49).
        for (double frequency : {1000.0, 1500.0}) {
            QVERIFY(toneLevel(reader.left(), n - 44100, n, frequency) > 0.3);
            QVERIFY(toneLevel(reader.right(), n - 44100, n, frequency) > 0.3);
        }
    }

    // A 1 kHz tone played into the speakers comes out of the datagrams, through
    // FFmpeg's own decoder, as a 1 kHz tone at the level it was played, in frames
    // of the encoder's length.
    void toneComesBackAsTone_data()
    {
        QTest::addColumn<QByteArray>("encoder");
        QTest::addColumn<int>("frameSize");
        if (kTestEncoder == "libfdk_aac")
            QTest::newRow("libfdk_aac") << QByteArray("libfdk_aac") << 480;
        QTest::newRow("aac") << QByteArray("aac") << 1024;
    }

    void toneComesBackAsTone()
    {
        QFETCH(QByteArray, encoder);
        QFETCH(int, frameSize);
        Player player(mTone);
        QTRY_VERIFY_WITH_TIMEOUT(player.sink() == QLatin1String("speakers"), 10000);
        desktop_audio audio(mPeer.address(), mPort, encoder);
        audio.startRecorder();
        QVERIFY(QTest::qWaitFor(
            [&] {
                AacReader r(AacReader::configFor(encoder));
                return decodedFrames(mPeer, r) > 2 * 44100;
            },
            20000));
        audio.stopRecorder();

        AacReader reader(AacReader::configFor(encoder));
        const int n = decodedFrames(mPeer, reader);
        QVERIFY(n > 2 * 44100);
        for (int size : reader.frameSizes())
            QCOMPARE(size, frameSize);
        // The last second: the tone was playing all along.
        for (const QVector<float> *channel : {&reader.left(), &reader.right()}) {
            const double frequency = dominantFrequency(*channel, n - 8192, n);
            QVERIFY2(std::fabs(frequency - 1000.0) <= 20.0, qPrintable(QString::number(frequency)));
            const double level = toneLevel(*channel, n - 44100, n, 1000.0);
            QVERIFY2(level > kPlayedLevel / std::sqrt(2.0) && level < kPlayedLevel * std::sqrt(2.0),
                     qPrintable(QString::number(level)));
        }
    }

    // Switch to 0 during the stream: the streams go back to the speakers and
    // nothing is sent; back to 1: routed away again and sending resumes.
    void switchFlippedDuringStream()
    {
        Player player(mTone);
        QTRY_VERIFY_WITH_TIMEOUT(player.sink() == QLatin1String("speakers"), 10000);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(player.sink() != QLatin1String("speakers") && !player.sink().isEmpty(), 10000);
        QVERIFY(mPeer.waitForRecords(QStringLiteral("audio"), QStringLiteral("datagram"), 10, 10000).size() >= 10);

        setSoundEnable(0);
        QTRY_VERIFY_WITH_TIMEOUT(player.sink() == QLatin1String("speakers"), 10000);
        QCOMPARE(pactl::defaultSink(), QStringLiteral("speakers"));
        // What was captured before the switch may still be on its way.
        QThread::msleep(300);
        mPeer.clear(QStringLiteral("audio"));
        QThread::msleep(1000);
        QCOMPARE(datagrams(mPeer).size(), 0);
        QVERIFY(audio.isRunning());

        setSoundEnable(1);
        QTRY_VERIFY_WITH_TIMEOUT(player.sink() != QLatin1String("speakers") && !player.sink().isEmpty(), 10000);
        QVERIFY(mPeer.waitForRecords(QStringLiteral("audio"), QStringLiteral("datagram"), 10, 10000).size() >= 10);
        audio.stopRecorder();
        QCOMPARE(player.sink(), QStringLiteral("speakers"));
    }

    void stopRightAfterStart()
    {
        Player player(mTone);
        QTRY_VERIFY_WITH_TIMEOUT(player.sink() == QLatin1String("speakers"), 10000);
        for (int cycle = 0; cycle < 3; ++cycle) {
            desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
            audio.startRecorder();
            audio.stopRecorder();
            QVERIFY(!audio.isRunning());
            QCOMPARE(Routing::now(), mBefore);
            QCOMPARE(player.sink(), QStringLiteral("speakers"));
        }
    }

    void noServer()
    {
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", QByteArray("unix:") + testenv::tmpDir().toUtf8() + "/no-such-server");
        std::unique_ptr<platform::AudioCapture> capture;
        const platform::AudioResult result = platform::audio().openDefaultOutput(&capture);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        const bool ended = QTest::qWaitFor([&] { return !audio.isRunning(); }, 10000);
        audio.stopRecorder();
        qputenv("PULSE_SERVER", saved);
        QCOMPARE(int(result), int(platform::AudioResult::noServer));
        QVERIFY(!capture);
        QVERIFY(ended);
        QVERIFY(datagrams(mPeer).isEmpty());
    }

    // Last, as it takes the sink away: no sink at the start, and the sink
    // removed while the capture records it.
    void noSink()
    {
        const QString speakersArgs = QStringLiteral("sink_name=speakers rate=48000 channels=2");
        QString module;
        for (const QStringList &m : loadedModules()) {
            if (m.value(2).trimmed() == speakersArgs)
                module = m.value(0);
        }
        QVERIFY(!module.isEmpty());

        setSoundEnable(0); // records the speakers' own monitor
        desktop_audio running(mPeer.address(), mPort, kTestEncoder);
        running.startRecorder();
        QTRY_VERIFY_WITH_TIMEOUT(!pactl::list(QStringLiteral("source-outputs")).isEmpty(), 10000);
        QCOMPARE(testenv::runProgram(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module}), 0);
        const bool endedWithSink = QTest::qWaitFor([&] { return !running.isRunning(); }, 10000);
        running.stopRecorder();

        std::unique_ptr<platform::AudioCapture> capture;
        const platform::AudioResult result = platform::audio().openDefaultOutput(&capture);
        desktop_audio audio(mPeer.address(), mPort, kTestEncoder);
        audio.startRecorder();
        const bool ended = QTest::qWaitFor([&] { return !audio.isRunning(); }, 10000);
        audio.stopRecorder();

        // Put the world back for cleanup()'s comparison.
        testenv::runProgram(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                                      QStringLiteral("sink_name=speakers"), QStringLiteral("rate=48000"),
                                                      QStringLiteral("channels=2")});
        testenv::runProgram(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("speakers")});
        mBefore = Routing::now();
        QCOMPARE(mBefore.defaultSink, QStringLiteral("speakers"));

        QVERIFY(endedWithSink);
        QCOMPARE(int(result), int(platform::AudioResult::noDevice));
        QVERIFY(!capture);
        QVERIFY(ended);
        QVERIFY(datagrams(mPeer).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPulseAudio)
#include "tst_pulse_audio.moc"
