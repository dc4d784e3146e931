// The audio encoder of the codec module: lookups by name, the configuration it
// announces, a tone that comes back from FFmpeg's decoder as the same tone,
// packets of one call back to back, the caller's output area never overrun,
// large input split without loss, and the input a frame still waits for told
// without ever asking for more than completes it. "libfdk_aac" (AAC-ELD) is tested wherever the
// build has it; FFmpeg's native "aac" (AAC-LC) is the fall back and always tested.
#include "core/codec/audio_codec.h"

#include "aac_reader.h"

#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <vector>

namespace {

// Whether "libfdk_aac" must open here: FFmpeg has the wrapper, or the build has the library.
bool eldAvailable()
{
    return TELVANO_HAVE_FDK_AAC || avcodec_find_encoder_by_name("libfdk_aac") != nullptr;
}

// One row per encoder this build has.
void addEncoderRows()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("aac") << QByteArray("aac");
    if (eldAvailable())
        QTest::newRow("libfdk_aac") << QByteArray("libfdk_aac");
}

// The fields of an AudioSpecificConfig that a receiver relies on.
struct ConfigFields
{
    int objectType = -1;
    int sampleRate = -1;
    int channels = -1;
    int frameLength = -1;
};

ConfigFields parseConfig(const uint8_t *data, int size)
{
    ConfigFields f;
    int pos = 0;
    auto bits = [&](int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos) {
            if (pos / 8 >= size)
                return -1;
            v = (v << 1) | ((data[pos / 8] >> (7 - pos % 8)) & 1u);
        }
        return int(v);
    };
    if (!data || size <= 0)
        return f;
    f.objectType = bits(5);
    if (f.objectType == 31)
        f.objectType = 32 + bits(6);
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000, 7350};
    const int index = bits(4);
    f.sampleRate = index == 15 ? bits(24) : (index >= 0 && index < 13 ? rates[index] : -1);
    f.channels = bits(4);
    // AAC-LC: frameLengthFlag of the GA config; AAC-ELD: of the ELD config. Both
    // mean 960/480 when set, 1024/512 otherwise.
    const int flag = bits(1);
    if (f.objectType == 2)
        f.frameLength = flag ? 960 : 1024;
    else if (f.objectType == 39)
        f.frameLength = flag ? 480 : 512;
    return f;
}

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
        // Without FFmpeg's wrapper and without the library the lookup must fail
        // rather than fall back to something the receivers cannot decode.
        const bool fdk = eldAvailable();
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
        QCOMPARE(h != nullptr, eldAvailable());
        QCOMPARE(audio_encoder_frame_size(h), h ? 480 : 0);
        audio_encoder_close(h);
    }

    // The global header is the AudioSpecificConfig of what the packets hold; the
    // ELD one is the very one a receiver of the audio SETUP's format assumes.
    void configDescribesTheStream_data()
    {
        addEncoderRows();
    }

    void configDescribesTheStream()
    {
        QFETCH(QByteArray, name);
        AudioEncoder *h = audio_encoder_open(name.constData());
        QVERIFY(h);
        int size = 0;
        const uint8_t *config = audio_encoder_config(h, &size);
        QVERIFY(config && size > 0);
        const ConfigFields f = parseConfig(config, size);
        const bool eld = name == "libfdk_aac";
        QCOMPARE(f.objectType, eld ? 39 : 2);
        QCOMPARE(f.sampleRate, 44100);
        QCOMPARE(f.channels, 2);
        QCOMPARE(f.frameLength, eld ? 480 : 1024);
        if (eld)
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(config), size).toHex(), AacReader::eldConfig().toHex());
        audio_encoder_close(h);
        QCOMPARE(audio_encoder_config(nullptr, &size), static_cast<const uint8_t *>(nullptr));
        QCOMPARE(size, 0);
    }

    // A 1 kHz tone captured at 48000 Hz in 10 ms packets comes back from FFmpeg's
    // decoder as a 1 kHz tone at its level, in frames of the encoder's length;
    // each call gives at most one packet.
    void toneComesBack_data()
    {
        addEncoderRows();
    }

    void toneComesBack()
    {
        QFETCH(QByteArray, name);
        AudioEncoder *h = audio_encoder_open(name.constData());
        QVERIFY(h);
        const int frame = audio_encoder_frame_size(h);
        int size = 0;
        const uint8_t *config = audio_encoder_config(h, &size);
        AacReader reader(QByteArray(reinterpret_cast<const char *>(config), size));
        QVERIFY(reader.isOpen());
        const int packetFrames = 480, calls = 200; // two seconds
        int withOutput = 0;
        for (int i = 0; i < calls; ++i) {
            const Call c = encode(h, tone(48000, 2, packetFrames, i * packetFrames), 48000, 2, 2036);
            QCOMPARE(c.result, int(AUDIO_ENCODE_DONE));
            if (c.output.isEmpty())
                continue;
            ++withOutput;
            QCOMPARE(reader.decode(c.output), frame);
        }
        const double expectedFrames = calls * packetFrames * 44100.0 / 48000.0 / frame;
        QVERIFY2(withOutput >= expectedFrames - 4 && withOutput <= expectedFrames + 1,
                 qPrintable(QStringLiteral("%1 packets").arg(withOutput)));
        for (int n : reader.frameSizes())
            QCOMPARE(n, frame);

        const int n = reader.left().size();
        for (const QVector<float> *channel : {&reader.left(), &reader.right()}) {
            const double frequency = dominantFrequency(*channel, n - 8192, n);
            QVERIFY2(std::fabs(frequency - 1000.0) <= 20.0, qPrintable(QString::number(frequency)));
            // Played at 0.5: within 3 dB.
            const double level = toneLevel(*channel, n - 8820, n, 1000.0);
            QVERIFY2(level > 0.5 / std::sqrt(2.0) && level < 0.5 * std::sqrt(2.0), qPrintable(QString::number(level)));
        }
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
    // their sizes to what the output already held. AAC-ELD packets, which cannot
    // be told apart back to back (a decoder reads only the first), come one per
    // call: the second waits for a call without input. The reference is a second
    // encoder fed the same samples one frame per call.
    void twoFramesInOneCall_data()
    {
        addEncoderRows();
    }

    void twoFramesInOneCall()
    {
        QFETCH(QByteArray, name);
        const bool onePerCall = name == "libfdk_aac";
        AudioEncoder *both = audio_encoder_open(name.constData());
        AudioEncoder *single = audio_encoder_open(name.constData());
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
                 int(onePerCall ? AUDIO_ENCODE_MORE : AUDIO_ENCODE_DONE));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), length),
                 QByteArray("head") + p1 + (onePerCall ? QByteArray() : p2));
        if (onePerCall) {
            length = 0;
            QCOMPARE(audio_encoder_encode(both, nullptr, 0, out, &length, sizeof(out), 44100, 2),
                     int(AUDIO_ENCODE_DONE));
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), length), p2);
        }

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

    // The same with an area that the caller has nearly filled: what an unhindered
    // encoder gives in its first call misses the rest by one byte, the packet that
    // does not fit waits, nothing is written past the area, and calls without
    // input then give every packet, in order.
    void packetMissingTheRestWaits_data()
    {
        addEncoderRows();
    }

    void packetMissingTheRestWaits()
    {
        QFETCH(QByteArray, name);
        AudioEncoder *h = audio_encoder_open(name.constData());
        AudioEncoder *reference = audio_encoder_open(name.constData());
        QVERIFY(h && reference);
        const QByteArray input = tone(44100, 2, 3 * audio_encoder_frame_size(h));
        Call c = encode(reference, input, 44100, 2);
        const int firstCall = c.output.size();
        QByteArray all = c.output;
        while (c.result == AUDIO_ENCODE_MORE) {
            c = encode(reference, QByteArray(), 44100, 2);
            all += c.output;
        }
        QCOMPARE(c.result, int(AUDIO_ENCODE_DONE));
        QVERIFY(firstCall > 0);

        const int capacity = 4096;
        std::vector<uint8_t> out(size_t(capacity) + 16, 0xAB);
        const int prefilled = capacity - firstCall + 1;
        int length = prefilled;
        int r = audio_encoder_encode(h, reinterpret_cast<const uint8_t *>(input.constData()), input.size(), out.data(),
                                     &length, capacity, 44100, 2);
        QCOMPARE(r, int(AUDIO_ENCODE_MORE));
        QVERIFY(length <= capacity);
        for (size_t i = size_t(capacity); i < out.size(); ++i)
            QCOMPARE(out[i], uint8_t(0xAB));
        QByteArray collected(reinterpret_cast<const char *>(out.data()) + prefilled, length - prefilled);
        for (int calls = 0; r == AUDIO_ENCODE_MORE && calls < 10; ++calls) {
            length = 0;
            r = audio_encoder_encode(h, nullptr, 0, out.data(), &length, capacity, 44100, 2);
            collected += QByteArray(reinterpret_cast<const char *>(out.data()), length);
        }
        QCOMPARE(r, int(AUDIO_ENCODE_DONE));
        QCOMPARE(collected, all);

        audio_encoder_close(h);
        audio_encoder_close(reference);
    }

    // Whoever waits for the told amount of input before calling must never hold a
    // frame back: fewer samples than told complete no frame, and the told amount is
    // short by no more than the resampler's reach. Each frame is found by its packet,
    // once the encoder's look-ahead has filled.
    void inputForFrameIsNeverLate_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QList<QByteArray> names{QByteArray("aac")};
        if (eldAvailable())
            names << QByteArray("libfdk_aac");
        for (const QByteArray &name : names) {
            QTest::newRow(name + " 48000 Hz stereo") << name << 48000 << 2;
            QTest::newRow(name + " 44100 Hz stereo") << name << 44100 << 2;
            QTest::newRow(name + " 96000 Hz stereo") << name << 96000 << 2;
            QTest::newRow(name + " 22050 Hz mono") << name << 22050 << 1;
        }
    }

    void inputForFrameIsNeverLate()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, rate);
        QFETCH(int, channels);
        AudioEncoder *h = audio_encoder_open(name.constData());
        QVERIFY(h);
        QCOMPARE(audio_encoder_input_for_frame(nullptr, rate, channels), 0);
        QCOMPARE(audio_encoder_input_for_frame(h, 0, channels), 0);
        const int frame = audio_encoder_frame_size(h);
        // Before any input: a whole frame's worth at this rate.
        const int whole = int(std::ceil(double(frame) * rate / 44100.0));
        QCOMPARE(audio_encoder_input_for_frame(h, rate, channels), whole);

        int fed = 0;
        auto feed = [&](int frames) {
            Call c = encode(h, tone(rate, channels, frames, fed), rate, channels);
            fed += frames;
            int packets = c.output.isEmpty() ? 0 : 1;
            while (c.result == AUDIO_ENCODE_MORE) {
                c = encode(h, QByteArray(), rate, channels);
                packets += c.output.isEmpty() ? 0 : 1;
            }
            return packets;
        };
        // Past the look-ahead: from here on every frame gives its packet at once.
        for (int i = 0; i < 4; ++i)
            feed(whole);
        // The resampler's filter reaches 16 samples at 44100 Hz.
        const int margin = 16 * rate / 44100 + 2;
        for (int round = 0; round < 40; ++round) {
            const int told = audio_encoder_input_for_frame(h, rate, channels);
            QVERIFY(told >= 1);
            if (told > 1)
                QVERIFY2(feed(told - 1) == 0, qPrintable(QStringLiteral("frame %1 completed short of the %2 told")
                                                             .arg(round).arg(told)));
            int more = 0;
            while (feed(1) == 0) {
                ++more;
                QVERIFY2(more <= margin, qPrintable(QStringLiteral("frame %1: told %2, still short after %3 more")
                                                        .arg(round).arg(told).arg(more)));
            }
        }
        audio_encoder_close(h);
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
