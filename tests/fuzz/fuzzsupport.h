// What the fuzz targets share: quiet Qt messages, the piece-by-piece device
// (PieceDevice) and a byte reader.
#pragma once

#include "piecedevice.h"

#include <QtGlobal>

#include <cstdint>
#include <cstring>

namespace fuzz {

using PieceDevice = ::PieceDevice;

inline void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Reads the fuzz input front to back.
class Bytes
{
public:
    Bytes(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
    QByteArray take(size_t count)
    {
        const size_t n = count < m_size - m_pos ? count : m_size - m_pos;
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), int(n));
        m_pos += n;
        return out;
    }
    QByteArray rest() { return take(m_size - m_pos); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace fuzz
