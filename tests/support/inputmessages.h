// Builds the receiver's 8-byte input messages for the injection tests.
#pragma once

#include <QByteArray>
#include <QPoint>
#include <QtEndian>
#include <QtTest>

namespace msg {

inline QByteArray make(int kind, int action, int x, int y, int tail, bool littleEndian = false)
{
    QByteArray m(8, '\0');
    uchar *p = reinterpret_cast<uchar *>(m.data());
    p[0] = uchar(kind);
    p[1] = uchar(action);
    if (littleEndian) {
        qToLittleEndian<quint16>(quint16(x), p + 2);
        qToLittleEndian<quint16>(quint16(y), p + 4);
        qToLittleEndian<quint16>(quint16(tail), p + 6);
    } else {
        qToBigEndian<quint16>(quint16(x), p + 2);
        qToBigEndian<quint16>(quint16(y), p + 4);
        qToBigEndian<quint16>(quint16(tail), p + 6);
    }
    return m;
}

inline QByteArray touch(int action, int x = 0, int y = 0) { return make(2, action, x, y, 0); }
inline QByteArray character(char16_t unit) { return make(3, 0, 0, 0, unit); }
inline QByteArray mouse(int action, int x, int y, int wheel = 0) { return make(5, action, x, y, wheel); }
inline QByteArray mouseLE(int action, int x, int y, int wheel = 0) { return make(6, action, x, y, wheel, true); }

inline QByteArray key(bool down, quint32 keysym)
{
    QByteArray m(8, '\0');
    uchar *p = reinterpret_cast<uchar *>(m.data());
    p[0] = 4;
    p[1] = down ? 1 : 0;
    qToBigEndian<quint32>(keysym, p + 4);
    return m;
}

// Where a receiver's pointer message lands on the 1366 x 768 harness screen (the
// receiver speaks in 1920 x 1080): columns "message" and "pixel". The middle row is
// left out where a test has already moved there.
inline void addPointerPixelRows(bool withMiddle = true)
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QPoint>("pixel");
    if (withMiddle)
        QTest::newRow("little-endian middle") << mouseLE(2, 960, 540) << QPoint(683, 384);
    QTest::newRow("little-endian rounds") << mouseLE(2, 1000, 500) << QPoint(711, 356);
    QTest::newRow("big-endian truncates") << mouse(3, 1000, 500) << QPoint(711, 355);
    QTest::newRow("bottom-right pixel") << mouse(3, 1919, 1079) << QPoint(1365, 767);
    QTest::newRow("top-left pixel") << mouseLE(2, 0, 0) << QPoint(0, 0);
}

} // namespace msg
