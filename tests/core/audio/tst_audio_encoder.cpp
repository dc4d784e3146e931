// The encoding half of the sound pipeline on its own, against a sink that records
// what it is handed: the sink is opened before the first packet and closed after
// the last, every packet fits one datagram and decodes back to the samples'
// length, a packet leaves as soon as the samples for it are in, the encoder wakes
// only for a whole frame (not for every piece the capture hands on, nor while no
// sound comes) and at a stop, and a missing encoder leaves the sink untouched.
#include "core/audio/audio_datagram.h"
#include "core/audio/audio_packet_sink.h"
#include "core/audio/desktop_audio_encoder.h"

#include "core/codec/audio_codec.h"

#include "aac_reader.h"
#include "testenv.h"

#include <QMutex>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

class RecordingSink : public AudioPacketSink
{
public:
    void open() override { log(QStringLiteral("open")); }
    void push(const uint8_t *payload, int length) override
    {
        QMutexLocker lock(&m_lock);
        m_events << QStringLiteral("push");
        m_packets.append(QByteArray(reinterpret_cast<const char *>(payload), length));
        m_pushed.push_back(std::chrono::steady_clock::now());
    }
    void close() override { log(QStringLiteral("close")); }

    QStringList events() const
    {
        QMutexLocker lock(&m_lock);
        return m_events;
    }
    QList<QByteArray> packets() const
    {
        QMutexLocker lock(&m_lock);
        return m_packets;
    }
    std::vector<std::chrono::steady_clock::time_point> pushTimes() const
    {
        QMutexLocker lock(&m_lock);
        return m_pushed;
    }

private:
    void log(const QString &event)
    {
        QMutexLocker lock(&m_lock);
        m_events << event;
    }

    mutable QMutex m_lock;
    QStringList m_events;
    QList<QByteArray> m_packets;
    std::vector<std::chrono::steady_clock::time_point> m_pushed;
};

// 10 ms of a 440 Hz tone, interleaved stereo floats at 48000 Hz, as the capture hands it on.
std::vector<float> tonePacket(int index)
{
    const int frames = 480;
    std::vector<float> samples(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const double t = double(index * frames + i) / 48000.0;
        samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = float(0.4 * std::sin(2 * M_PI * 440.0 * t));
    }
    return samples;
}

void append(desktop_audio_encoder &encoder, int index)
{
    const std::vector<float> samples = tonePacket(index);
    encoder.appendSamples(reinterpret_cast<const uint8_t *>(samples.data()), int(samples.size() * sizeof(float)),
                          48000, 2);
}

bool eldAvailable()
{
    return TELVANO_HAVE_FDK_AAC || avcodec_find_encoder_by_name("libfdk_aac") != nullptr;
}

} // namespace

class TestAudioEncoder : public QObject
{
    Q_OBJECT
private slots:
    void packetsReachTheSinkBetweenOpenAndClose()
    {
        RecordingSink sink;
        desktop_audio_encoder encoder(&sink, QByteArray("aac"));
        QVERIFY(encoder.open());
        encoder.start();
        const int packets = 100; // one second
        for (int i = 0; i < packets; ++i)
            append(encoder, i);
        // Nearly all of the second comes out; the encoder holds back its last frames.
        QTRY_VERIFY_WITH_TIMEOUT(sink.packets().size() >= 40, 10000);
        encoder.stop();

        const QStringList events = sink.events();
        QCOMPARE(events.first(), QStringLiteral("open"));
        QCOMPARE(events.last(), QStringLiteral("close"));
        QCOMPARE(events.count(QStringLiteral("open")), 1);
        QCOMPARE(events.count(QStringLiteral("close")), 1);

        AacReader reader;
        QVERIFY(reader.isOpen());
        for (const QByteArray &packet : sink.packets()) {
            QVERIFY(!packet.isEmpty());
            QVERIFY2(packet.size() <= AudioDatagram::kMaxPayload, qPrintable(QString::number(packet.size())));
            QVERIFY(reader.decode(packet) >= 0);
        }
        // At 44100 Hz, within the frames the encoder may still hold.
        QVERIFY2(reader.left().size() >= 44100 - 4 * 1024, qPrintable(QString::number(reader.left().size())));
        QVERIFY(reader.left().size() <= 44100 + 1024);
    }

    // Timed from the append that completes a frame's samples to its push, each time once the
    // encoder has sat idle for a while: the moment a thread that looked only now and then
    // would be resting.
    void packetLeavesOnceItsSamplesAreIn()
    {
        RecordingSink sink;
        desktop_audio_encoder encoder(&sink, QByteArray("aac"));
        QVERIFY(encoder.open());
        encoder.start();
        int index = 0;
        for (; index < 20; ++index) // past what the encoder holds back before its first packet
            append(encoder, index);
        QTRY_VERIFY_WITH_TIMEOUT(!sink.packets().isEmpty(), 10000);
        auto waitIdle = [&sink] {
            for (size_t seen = 0; seen != sink.pushTimes().size();) {
                seen = sink.pushTimes().size();
                std::this_thread::sleep_for(std::chrono::milliseconds(6));
            }
        };
        std::vector<double> delays;
        for (int round = 0; round < 15; ++round) {
            waitIdle();
            const size_t before = sink.pushTimes().size();
            // 30 ms at 48000 Hz: more than one 1024-sample frame at 44100 Hz.
            for (int i = 0; i < 3; ++i)
                append(encoder, index++);
            const auto in = std::chrono::steady_clock::now();
            QTRY_VERIFY_WITH_TIMEOUT(sink.pushTimes().size() > before, 5000);
            const auto out = sink.pushTimes()[before];
            delays.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(out - in).count()));
        }
        encoder.stop();
        std::sort(delays.begin(), delays.end());
        const double median = delays[delays.size() / 2];
        qInfo("median %.2f ms, longest %.2f ms from the samples to the packet", median, delays.back());
        // Encoding one frame takes well under a millisecond; a wake-up on a loaded machine a few.
        QVERIFY2(median < 5.0, qPrintable(QStringLiteral("median %1 ms from the samples to the packet").arg(median)));
    }

    // The capture hands on pieces much finer than a frame (1 ms here, as when another
    // client of the sound server asks for short fragments), paced like a capture so that
    // an encoder woken by each piece would wake for each. Then the sound stops: an
    // encoder that looks now and then wakes on. A stop still ends it at once.
    void encoderWakesOncePerFrame_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("aac") << QByteArray("aac");
        if (eldAvailable())
            QTest::newRow("libfdk_aac") << QByteArray("libfdk_aac");
    }

    void encoderWakesOncePerFrame()
    {
        QFETCH(QByteArray, name);
        RecordingSink sink;
        desktop_audio_encoder encoder(&sink, name);
        QVERIFY(encoder.open());
        AudioEncoder *probe = audio_encoder_open(name.constData());
        const int frameSize = audio_encoder_frame_size(probe);
        audio_encoder_close(probe);
        encoder.start();

        const int pieceFrames = 48; // 1 ms at 48000 Hz
        const int pieces = 1000;
        std::vector<float> piece(size_t(pieceFrames) * 2);
        for (int p = 0; p < pieces; ++p) {
            for (int i = 0; i < pieceFrames; ++i)
                piece[size_t(i) * 2] = piece[size_t(i) * 2 + 1] =
                    float(0.5 * std::sin(2.0 * M_PI * 440.0 * (p * pieceFrames + i) / 48000.0));
            encoder.appendSamples(reinterpret_cast<const uint8_t *>(piece.data()), int(piece.size() * sizeof(float)),
                                  48000, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int frames = int(double(pieces) * pieceFrames * 44100.0 / 48000.0) / frameSize;
        // The last frame's packet is out once the encoder has taken all there is.
        QTRY_VERIFY_WITH_TIMEOUT(sink.packets().size() >= frames - 4, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int whileSounding = encoder.wakeUps();
        // The resampler's reach can make one piece in a few wake it just short of a frame.
        QVERIFY2(whileSounding <= frames * 3 / 2 + 2,
                 qPrintable(QStringLiteral("%1 wake-ups for %2 frames from %3 pieces")
                                .arg(whileSounding).arg(frames).arg(pieces)));

        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QVERIFY2(encoder.wakeUps() == whileSounding,
                 qPrintable(QStringLiteral("%1 wake-ups in 300 ms without sound").arg(encoder.wakeUps() - whileSounding)));

        QElapsedTimer stopping;
        stopping.start();
        encoder.stop();
        QVERIFY2(stopping.elapsed() < 1000 * kSlowdown, qPrintable(QString::number(stopping.elapsed())));
        QCOMPARE(sink.events().last(), QStringLiteral("close"));
    }

    void missingEncoderLeavesTheSinkAlone()
    {
        RecordingSink sink;
        desktop_audio_encoder encoder(&sink, QByteArray("no-such-encoder"));
        QVERIFY(!encoder.open());
        encoder.start();
        encoder.stop();
        QCOMPARE(sink.events(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestAudioEncoder)
#include "tst_audio_encoder.moc"
