// Builds the receiver's 8-byte input messages for the injection tests.
#pragma once

#include <QByteArray>
#include <QtEndian>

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

} // namespace msg
