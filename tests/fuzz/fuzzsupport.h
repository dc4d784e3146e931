// What the fuzz targets share: quiet Qt messages, a device that hands the
// parser its input in the pieces the input itself chooses, and a byte reader.
#pragma once

#include <QIODevice>

#include <cstdint>
#include <cstring>

namespace fuzz {

inline void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Hands out at most the size of the current piece per read, so a parser sees
// the reads a socket could have given it.
class PieceDevice : public QIODevice
{
public:
    PieceDevice() { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_pending.size() + QIODevice::bytesAvailable(); }
    void feed(const QByteArray &bytes) { m_pending += bytes; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = qMin<qint64>(max, m_pending.size());
        if (n <= 0)
            return 0;
        memcpy(data, m_pending.constData(), size_t(n));
        m_pending.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_pending;
};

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
