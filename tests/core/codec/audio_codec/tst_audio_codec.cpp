// The audio encoder of the codec module: lookups by name, packets of one call
// back to back, the caller's output area never overrun, large input split
// without loss. FFmpeg's native "aac" stands in where "libfdk_aac" is missing.
#include "core/codec/audio_codec.h"

#include "aac_reader.h"

#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <vector>

namespace {

// Interleaved float samples of a tone, continuing from a given frame.
QByteArray tone(int rate, int channels, int frames, int firstFrame = 0, double frequency = 1000.0)
{
    QByteArray bytes(frames * channels * int(sizeof(float)), Qt::Uninitialized);
    float *s = reinterpret_cast<float *>(bytes.data());
    for (int i = 0; i < frames; ++i) {
        const float v = float(0.5 * std::sin(2.0 * M_PI * frequency * (firstFrame + i) / rate));
        for (int c = 0; c < channels; ++c)
            *s++ = v;
    }
    return bytes;
}

struct Call
{
    int result;
    QByteArray output;
};

Call encode(AudioEncoder *h, const QByteArray &input, int rate, int channels, int capacity = 4096)
{
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    int length = 0;
    const int r = audio_encoder_encode(h, reinterpret_cast<const uint8_t *>(input.constData()), input.size(),
                                       out.data(), &length, capacity, rate, channels);
    return {r, QByteArray(reinterpret_cast<const char *>(out.data()), length)};
}

} // namespace

class TestAudioCodec : public QObject
{
    Q_OBJECT
private slots:
    void openLooksUpByName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<int>("frameSize");
        QTest::newRow("native aac") << QByteArray("aac") << true << 1024;
        QTest::newRow("unknown name") << QByteArray("no_such_encoder") << false << 0;
        QTest::newRow("a video encoder") << QByteArray("libx264") << false << 0;
        // Debian's FFmpeg has no fdk-aac: the lookup must fail rather than fall back.
        const bool fdk = avcodec_find_encoder_by_name("libfdk_aac") != nullptr;
        QTest::newRow("libfdk_aac") << QByteArray("libfdk_aac") << fdk << (fdk ? 480 : 0);
    }

    void openLooksUpByName()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, opens);
        QFETCH(int, frameSize);
        AudioEncoder *h = audio_encoder_open(name.constData());
        QCOMPARE(h != nullptr, opens);
        QCOMPARE(audio_encoder_frame_size(h), frameSize);
        audio_encoder_close(h);
    }

    void defaultEncoderIsFdk()
    {
        AudioEncoder *h = audio_encoder_open();
        QCOMPARE(h != nullptr, avcodec_find_encoder_by_name("libfdk_aac") != nullptr);
        audio_encoder_close(h);
    }

    void badArgumentsAreRefused()
    {
        AudioEncoder *h = audio_encoder_open("aac");
        QVERIFY(h);
        uint8_t out[64];
        int length = 0;
        const QByteArray in = tone(44100, 2, 16);
        const auto *samples = reinterpret_cast<const uint8_t *>(in.constData());
        QCOMPARE(audio_encoder_encode(nullptr, samples, in.size(), out, &length, 64, 44100, 2), int(AUDIO_ENCODE_ERROR));
        QCOMPARE(audio_encoder_encode(h, samples, in.size(), out, &length, 64, 0, 2), int(AUDIO_ENCODE_ERROR));
        QCOMPARE(audio_encoder_encode(h, samples, in.size(), out, &length, 64, 44100, 0), int(AUDIO_ENCODE_ERROR));
        QCOMPARE(audio_encoder_encode(h, nullptr, 8, out, &length, 64, 44100, 2), int(AUDIO_ENCODE_ERROR));
        QCOMPARE(audio_encoder_encode(h, nullptr, 0, out, &length, 64, 44100, 2), int(AUDIO_ENCODE_DONE));
        QCOMPARE(length, 0);
        audio_encoder_close(h);
        audio_encoder_close(nullptr);
    }

    // One call that completes two frames gives both packets, in order, and adds
    // their sizes to what the output already held. The reference is a second
    // encoder fed the same samples one frame per call.
    void twoFramesInOneCall()
    {
        AudioEncoder *both = audio_encoder_open("aac");
        AudioEncoder *single = audio_encoder_open("aac");
        QVERIFY(both && single);
        const int frame = audio_encoder_frame_size(both);

        // The first frame only primes the encoder (its look-ahead).
        QCOMPARE(encode(both, tone(44100, 2, frame), 44100, 2).result, int(AUDIO_ENCODE_DONE));
        QCOMPARE(encode(single, tone(44100, 2, frame), 44100, 2).result, int(AUDIO_ENCODE_DONE));
        const QByteArray p1 = encode(single, tone(44100, 2, frame, frame), 44100, 2).output;
        const QByteArray p2 = encode(single, tone(44100, 2, frame, 2 * frame), 44100, 2).output;
        QVERIFY(!p1.isEmpty() && !p2.isEmpty());

        uint8_t out[4096];
        memcpy(out, "head", 4);
        int length = 4;
        const QByteArray two = tone(44100, 2, 2 * frame, frame);
        QCOMPARE(audio_encoder_encode(both, reinterpret_cast<const uint8_t *>(two.constData()), two.size(), out,
                                      &length, sizeof(out), 44100, 2),
                 int(AUDIO_ENCODE_DONE));
        QCOMPARE(length, 4 + p1.size() + p2.size());
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), length), QByteArray("head") + p1 + p2);

        audio_encoder_close(both);
        audio_encoder_close(single);
    }

    // A packet that does not fit the rest of the area waits for the next call;
    // nothing is written past the capacity.
    void fullAreaHoldsPacketBack()
    {
        AudioEncoder *h = audio_encoder_open("aac");
        AudioEncoder *reference = audio_encoder_open("aac");
        QVERIFY(h && reference);
        const int frame = audio_encoder_frame_size(h);
        const QByteArray input = tone(44100, 2, 3 * frame);
        const Call all = encode(reference, input, 44100, 2);
        QCOMPARE(all.result, int(AUDIO_ENCODE_DONE));

        // One byte short of both packets.
        const int capacity = all.output.size() - 1;
        std::vector<uint8_t> out(size_t(capacity) + 16, 0xAB);
        int length = 0;
        int r = audio_encoder_encode(h, reinterpret_cast<const uint8_t *>(input.constData()), input.size(), out.data(),
                                     &length, capacity, 44100, 2);
        QCOMPARE(r, int(AUDIO_ENCODE_MORE));
        QVERIFY(length > 0 && length <= capacity);
        for (size_t i = size_t(capacity); i < out.size(); ++i)
            QCOMPARE(out[i], uint8_t(0xAB));
        QByteArray collected(reinterpret_cast<const char *>(out.data()), length);

        length = 0;
        r = audio_encoder_encode(h, nullptr, 0, out.data(), &length, capacity, 44100, 2);
        QCOMPARE(r, int(AUDIO_ENCODE_DONE));
        collected += QByteArray(reinterpret_cast<const char *>(out.data()), length);
        QCOMPARE(collected, all.output);

        audio_encoder_close(h);
        audio_encoder_close(reference);
    }

    // Input whose resampled size exceeds the resampler's buffer is converted in
    // pieces: every sample reaches the encoder.
    void largeInputIsSplit_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("8000 Hz mono") << 8000 << 1;
        QTest::newRow("11025 Hz stereo") << 11025 << 2;
        QTest::newRow("48000 Hz stereo") << 48000 << 2;
    }

    void largeInputIsSplit()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        AudioEncoder *h = audio_encoder_open("aac");
        QVERIFY(h);
        AacReader reader;
        QVERIFY(reader.isOpen());
        const int framesPerCall = 4096 / (channels * 4);
        const int calls = 40;
        for (int i = 0; i < calls; ++i) {
            const QByteArray input = tone(rate, channels, framesPerCall, i * framesPerCall, 440.0);
            QByteArray output;
            Call c = encode(h, input, rate, channels, 2036);
            output = c.output;
            while (c.result == AUDIO_ENCODE_MORE) {
                c = encode(h, QByteArray(), rate, channels, 2036);
                QVERIFY(!c.output.isEmpty());
                output += c.output;
            }
            QCOMPARE(c.result, int(AUDIO_ENCODE_DONE));
            if (!output.isEmpty())
                QVERIFY(reader.decode(output) > 0);
        }
        const double expected = double(calls) * framesPerCall * 44100.0 / rate;
        const int frame = audio_encoder_frame_size(h);
        // What is missing is the encoder's look-ahead and the frame still filling.
        QVERIFY2(reader.left().size() >= expected - 3 * frame && reader.left().size() <= expected,
                 qPrintable(QStringLiteral("%1 of %2").arg(reader.left().size()).arg(expected)));
        // And it is the tone, not silence or noise from a mangled buffer.
        const int n = reader.left().size();
        QVERIFY(toneLevel(reader.left(), n / 2, n, 440.0) > 0.3);
        audio_encoder_close(h);
    }
};

QTEST_GUILESS_MAIN(TestAudioCodec)
#include "tst_audio_codec.moc"
