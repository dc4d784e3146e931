// Bytes fed by a test and read by a parser with no socket in between: each
// feed is one piece, so a parser sees exactly the reads a socket could have
// given it, fast enough to try every split point of a message.
#pragma once

#include <QByteArray>
#include <QIODevice>

#include <cstring>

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
