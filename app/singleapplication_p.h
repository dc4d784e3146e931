// The private part of SingleApplication and the wire format of the announcement a
// later start sends to the primary (key, type, instance number, checksum text).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;
class SingleApplication;

namespace platform {
class SharedSegment;
}

// The 8-byte block in shared memory.
struct InstanceBlock
{
    quint8 primary;      // 1 while a primary runs
    quint8 reserved[3];
    quint32 secondary;   // secondary instances started so far
};
static_assert(sizeof(InstanceBlock) == 8, "the shared block is 8 bytes");

enum class AnnouncementType : char { NewInstance = 'N', SecondaryInstance = 'S', Reconnect = 'R' };

// SHA-256 of "SingleApplication" and the product seed, Base64 with "/" made "_" (44 characters).
QString computeInstanceKey();
// The checksum's base-256 digits, most significant first, each as d + 48 below 10 and
// (d + 87) mod 256 otherwise.
QByteArray checksumText(quint16 checksum);
// key + type + little-endian number + checksum text of everything before it.
QByteArray announcementMessage(const QString &key, char type, quint32 instanceNumber);

class SingleApplicationPrivate : public QObject
{
    Q_OBJECT
public:
    SingleApplicationPrivate(SingleApplication *q, int options);
    ~SingleApplicationPrivate() override;

    void becomePrimary(bool reset, bool lockHeld);
    // True when the announcement reached a listening primary.
    bool announceToPrimary(int timeoutMs, char type);

    std::unique_ptr<platform::SharedSegment> memory;
    SingleApplication *q_ptr;
    QLocalSocket *socket = nullptr;
    QLocalServer *server = nullptr;
    quint32 instanceNumber = 0;
    QString instanceKey;
    int options = 0;
    // Where the server listens: the key in a folder of this user's alone; empty when
    // there is none (then nothing listens and nobody is announced to).
    QString serverName;

public slots:
    void slotConnectionEstablished();
    void slotDataAvailable(QLocalSocket *socket, quint32 instanceId);
    void slotClientConnectionClosed(QLocalSocket *socket, quint32 instanceId);

private:
    InstanceBlock *block();
};
