/*
 * Settles in the constructor whether this process becomes the primary, stays as a secondary or
 * ends. The mark in the shared block is tested under the segment's lock, and an announcement over
 * the local socket then shows whether a marked primary really listens. In the primary, a new
 * connection has its announcement checked before later bytes go out as receivedMessage. A
 * secondary's sendMessage uses the same announcing path. Owning a server is what makes a process
 * the primary, and just such a process clears the mark when it ends.
 */
#include "app/singleapplication.h"
#include "app/singleapplication_p.h"

#include "platform/sharedmemory.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <cstdlib>

namespace {

// Names the product; the same in every copy, so every copy computes the same key.
constexpr char kSeed[] = "TelvanoSenderGuard";
static_assert(sizeof kSeed - 1 == 18, "the seed is 18 characters");

// The wait blocks the primary's event loop, so this bounds how long one silent connection can hold
// it up.
constexpr int kAnnouncementWaitMs = 100;

} // namespace

QString computeInstanceKey()
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("SingleApplication", 17);
    hash.addData(kSeed, sizeof kSeed - 1);
    QByteArray key = hash.result().toBase64();
    // The key becomes part of the socket's path, where a slash would start a new folder.
    key.replace('/', '_');
    return QString::fromLatin1(key);
}

QByteArray checksumText(quint16 checksum)
{
    QByteArray digits;
    // Runs at least once, so zero gives "0". The length varies: 5 gives "5", while 1298 (5 * 256 +
    // 18) gives "5i", since 18 + 87 is 105, the letter i.
    do {
        const int d = checksum % 256;
        digits.prepend(char(d < 10 ? d + 48 : (d + 87) % 256));
        checksum /= 256;
    } while (checksum != 0);
    return digits;
}

QByteArray announcementMessage(const QString &key, char type, quint32 instanceNumber)
{
    QByteArray message = key.toLatin1();
    message.append(type);
    char number[4];
    qToLittleEndian(instanceNumber, number);
    message.append(number, 4);
    // The checksum covers the 49 bytes so far (44 of key, 1 of type, 4 of number); its one or two
    // characters are computed before they are appended.
    message.append(checksumText(qChecksum(message.constData(), uint(message.size()))));
    return message;
}

SingleApplication::SingleApplication(int &argc, char **argv, bool allowSecondary, int mode, int timeoutMs)
    : QApplication(argc, argv), d_ptr(new SingleApplicationPrivate(this, mode))
{
    SingleApplicationPrivate *d = d_ptr;
    d->memory = platform::sharedMemory().segment(d->instanceKey);
    d->serverName = platform::sharedMemory().userScopedName(d->instanceKey);
    if (d->memory->create(sizeof(InstanceBlock)) == platform::SharedSegment::Result::ok) {
        // A block just created holds no count worth keeping, so it is reset.
        d->becomePrimary(true, false);
        return;
    }
    if (d->memory->attach() == platform::SharedSegment::Result::ok) {
        d->memory->lock();
        InstanceBlock *block = static_cast<InstanceBlock *>(d->memory->data());
        // The block outlived a primary that cleared its mark. Claiming it before the unlock keeps
        // two starts from both seeing 0 here.
        if (block->primary == 0) {
            d->becomePrimary(false, true);
            d->memory->unlock();
            return;
        }
        if (allowSecondary) {
            // Numbers start at 1, as 0 is the primary's. The number must be set before the
            // announcement, which carries it.
            block->secondary += 1;
            d->instanceNumber = block->secondary;
            if (d->options & SecondaryNotification)
                d->announceToPrimary(timeoutMs, char(AnnouncementType::SecondaryInstance));
            d->memory->unlock();
            return;
        }
        // Unlocked first because announcing can take up to two timeouts, one to connect and one to
        // write, and a primary that is ending needs the lock to clear its mark.
        d->memory->unlock();
        // The mark says a primary runs, but nothing listens: it was killed and left its
        // block behind (System V segments outlive their process). Take its place.
        if (!d->announceToPrimary(timeoutMs, char(AnnouncementType::NewInstance))) {
            d->memory->lock();
            d->becomePrimary(false, true);
            d->memory->unlock();
            return;
        }
    } else if (!d->announceToPrimary(timeoutMs, char(AnnouncementType::NewInstance))) {
        // No block to be had (the system's limits, say) and nobody to hand over to: run
        // without the mark rather than end without a word.
        d->becomePrimary(false, false);
        return;
    }
    // std::exit does not destroy objects on the stack, so the socket and the segment are released
    // by hand. Without a server here, the primary's mark stays.
    delete d;
    d_ptr = nullptr;
    std::exit(0);
}

SingleApplication::~SingleApplication()
{
    delete d_ptr;
}

bool SingleApplication::isPrimary() const
{
    // The server object is made even when there is no name to listen on, so a program running
    // without the mark counts as primary too.
    return d_ptr->server != nullptr;
}

bool SingleApplication::isSecondary() const
{
    return d_ptr->server == nullptr;
}

quint32 SingleApplication::instanceId() const
{
    return d_ptr->instanceNumber;
}

bool SingleApplication::sendMessage(const QByteArray &message, int timeoutMs)
{
    if (isPrimary())
        return false;
    // Announces just once per connection: while the socket is still connected the call returns at
    // once and the message follows on the same stream.
    d_ptr->announceToPrimary(timeoutMs, char(AnnouncementType::Reconnect));
    if (!d_ptr->socket || d_ptr->socket->state() != QLocalSocket::ConnectedState)
        return false;
    d_ptr->socket->write(message);
    const bool flushed = d_ptr->socket->flush();
    d_ptr->socket->waitForBytesWritten(timeoutMs);
    return flushed;
}

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication *q, int options)
    : q_ptr(q), instanceKey(computeInstanceKey()), options(options)
{
}

SingleApplicationPrivate::~SingleApplicationPrivate()
{
    if (socket) {
        socket->close();
        delete socket;
        socket = nullptr;
    }
    const bool attached = memory && memory->data();
    if (attached)
        memory->lock();
    // The server closes before the mark is cleared, both under the lock, so a start that reads 0
    // finds the name no longer in use.
    if (server) {
        server->close();
        delete server;
        server = nullptr;
        if (attached)
            block()->primary = 0;
    }
    if (attached)
        memory->unlock();
    memory.reset();
}

InstanceBlock *SingleApplicationPrivate::block()
{
    return static_cast<InstanceBlock *>(memory->data());
}

void SingleApplicationPrivate::becomePrimary(bool reset, bool lockHeld)
{
    server = new QLocalServer;
    // Access options take effect only when set before listen().
    server->setSocketOptions((options & SingleApplication::User) ? QLocalServer::UserAccessOption
                                                                 : QLocalServer::WorldAccessOption);
    if (!serverName.isEmpty()) {
        // A killed primary leaves its socket file behind, and listen() would fail on the existing
        // name.
        QLocalServer::removeServer(serverName);
        server->listen(serverName);
    }
    connect(server, &QLocalServer::newConnection, this, &SingleApplicationPrivate::slotConnectionEstablished);

    if (memory->data()) {
        // The caller may hold the lock already; it is taken here just when it does not.
        if (!lockHeld)
            memory->lock();
        block()->primary = 1;
        // On a takeover the count is kept, so numbers of secondaries that may still run are not
        // given out again.
        if (reset)
            block()->secondary = 0;
        if (!lockHeld)
            memory->unlock();
    }
    instanceNumber = 0;
}

bool SingleApplicationPrivate::announceToPrimary(int timeoutMs, char type)
{
    if (!socket)
        socket = new QLocalSocket;
    if (socket->state() == QLocalSocket::ConnectedState)
        return true;
    if (serverName.isEmpty())
        return false;
    if (socket->state() == QLocalSocket::UnconnectedState || socket->state() == QLocalSocket::ClosingState)
        socket->connectToServer(serverName, QIODevice::ReadWrite);
    if (socket->state() == QLocalSocket::ConnectingState)
        socket->waitForConnected(timeoutMs);
    // Nobody answered within the timeout; the constructor takes this as no primary running.
    if (socket->state() != QLocalSocket::ConnectedState)
        return false;
    socket->write(announcementMessage(instanceKey, type, instanceNumber));
    socket->flush();
    socket->waitForBytesWritten(timeoutMs);
    return true;
}

void SingleApplicationPrivate::slotConnectionEstablished()
{
    QLocalSocket *next = server->nextPendingConnection();
    if (!next)
        return;

    // The whole announcement must be here within the wait; it may come in pieces.
    QElapsedTimer waited;
    waited.start();
    // Both calls share one time budget: if the head took 70 ms, the checksum has 30 ms left. After
    // a failed wait the count is looked at once more, as the bytes may be there by then.
    auto arrived = [&](qint64 bytes) {
        while (next->bytesAvailable() < bytes) {
            const int left = kAnnouncementWaitMs - int(waited.elapsed());
            if (left <= 0 || !next->waitForReadyRead(left))
                return next->bytesAvailable() >= bytes;
        }
        return true;
    };

    const QByteArray key = instanceKey.toLatin1();
    bool valid = arrived(key.size() + 1 + 4);
    QByteArray head;
    char type = 0;
    quint32 number = 0;
    if (valid) {
        head = next->read(key.size() + 1 + 4);
        type = head.at(key.size());
        number = qFromLittleEndian<quint32>(head.constData() + key.size() + 1);
        valid = head.startsWith(key)
                && (type == char(AnnouncementType::NewInstance) || type == char(AnnouncementType::Reconnect)
                    || type == char(AnnouncementType::SecondaryInstance));
    }
    if (valid) {
        // Recomputed from the received head, which also tells whether one or two characters are
        // still to come.
        const QByteArray expected = checksumText(qChecksum(head.constData(), uint(head.size())));
        valid = arrived(expected.size()) && next->read(expected.size()) == expected;
    }
    if (!valid) {
        next->close();
        delete next;
        return;
    }

    // The number from the announcement is captured, so every later message of this connection is
    // reported under it.
    connect(next, &QLocalSocket::aboutToClose, this,
            [this, next, number] { slotClientConnectionClosed(next, number); });
    connect(next, &QLocalSocket::readyRead, this, [this, next, number] { slotDataAvailable(next, number); });

    // A reconnect stays silent here, since it merely opens the way for a message.
    if (type == char(AnnouncementType::NewInstance)
        || (type == char(AnnouncementType::SecondaryInstance) && (options & SingleApplication::SecondaryNotification)))
        emit q_ptr->instanceStarted();

    // Bytes sent right behind the announcement may have been buffered before readyRead was
    // connected, and no signal would report them again.
    if (next->bytesAvailable() > 0)
        slotDataAvailable(next, number);
}

void SingleApplicationPrivate::slotDataAvailable(QLocalSocket *dataSocket, quint32 instanceId)
{
    emit q_ptr->receivedMessage(instanceId, dataSocket->readAll());
}

void SingleApplicationPrivate::slotClientConnectionClosed(QLocalSocket *closedSocket, quint32 instanceId)
{
    if (closedSocket->bytesAvailable() > 0)
        emit q_ptr->receivedMessage(instanceId, closedSocket->readAll());
    // This runs inside the socket's own signal, so deleting it at once would pull it from under
    // its caller.
    closedSocket->deleteLater();
}
