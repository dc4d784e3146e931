// The audio datagram: header fields, payload limits and the sequence wrap.
#include "core/audio/audio_datagram.h"

#include <QtTest>

#include <vector>

// Compares the bytes and sizes build() yields with fixed expectations. Each test, and each data
// row, makes its own AudioDatagram, so numbering restarts at 0. Within one object, successive
// build() calls share the sequence counter.
class TestAudioDatagram : public QObject
{
    Q_OBJECT
private slots:
    void headerFields()
    {
        AudioDatagram datagram;
        const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
        uint8_t out[AudioDatagram::kMaxBytes];
        // The 0x55 fill exposes any header byte that build() fails to write.
        memset(out, 0x55, sizeof(out));
        QCOMPARE(datagram.build(payload, 3, 0x12345678u, out), 15);
        const QByteArray expected = QByteArray::fromHex("80600000" "12345678" "01000000" "aabbcc");
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 15), expected);
        // Reusing the object moves the sequence field to 0001; the size is 12 header bytes plus 1.
        QCOMPARE(datagram.build(payload, 1, 0xFFFFFFFFu, out), 13);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 13),
                 QByteArray::fromHex("80600001" "ffffffff" "01000000" "aa"));
    }

    void payloadLimit_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("size");
        // 2036 payload bytes plus the 12-byte header make exactly 2048.
        QTest::newRow("largest") << 2036 << 2048;
        QTest::newRow("one over") << 2037 << 0;
        QTest::newRow("far over") << 4096 << 0;
        QTest::newRow("negative") << -1 << 0;
    }

    void payloadLimit()
    {
        QFETCH(int, length);
        QFETCH(int, size);
        AudioDatagram datagram;
        // Sized for the longest row, so length 4096 still lies inside the source.
        std::vector<uint8_t> payload(4096, 0x42);
        // The 64 extra bytes are a guard zone, filled unlike the payload's 0x42.
        std::vector<uint8_t> out(AudioDatagram::kMaxBytes + 64, 0x11);
        QCOMPARE(datagram.build(payload.data(), length, 7, out.data()), size);
        // Nothing past the datagram area, and a refused payload takes no number.
        for (size_t i = AudioDatagram::kMaxBytes; i < out.size(); ++i)
            QCOMPARE(out[i], uint8_t(0x11));
        QCOMPARE(int(datagram.nextSequence()), size > 0 ? 1 : 0);
        if (size > 0)
            QCOMPARE(out[size - 1], uint8_t(0x42));
    }

    void sequenceWraps()
    {
        AudioDatagram datagram;
        uint8_t out[AudioDatagram::kMaxBytes];
        const uint8_t payload[1] = {0};
        QVector<int> seen;
        // 65538 is 65536 + 2, so the last two passes show 0 and 1 again after 65535.
        for (int i = 0; i < 65538; ++i) {
            datagram.build(payload, 1, 0, out);
            if (i < 2 || i >= 65534)
                seen.append(out[2] << 8 | out[3]);
        }
        QCOMPARE(seen, (QVector<int>{0, 1, 65534, 65535, 0, 1}));
    }
};

QTEST_GUILESS_MAIN(TestAudioDatagram)
#include "tst_audio_datagram.moc"
