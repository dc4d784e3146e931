/*
 * Listens on a socket from a thread that runs its own event loop. The constructor moves the
 * manager and socket there before starting it, so getMessage() and dealStateMessage() run on that
 * thread; isMirroring is atomic because others use it too.
 */
#include "core/link/mirrorstatemanager.h"
#include "core/link/linkio.h"
#include "logging/logger.h"

#include <QTcpSocket>

MirrorStateManager::MirrorStateManager(const QString &ip) : QThread(nullptr), socket(new QTcpSocket()), ip(ip)
{
    moveToThread(this);
    socket->moveToThread(this);
    start(QThread::InheritPriority);
}

MirrorStateManager::~MirrorStateManager()
{
    quit();
    wait();
}

void MirrorStateManager::run()
{
    // This only begins connecting; exec() carries it on, so hooking up readyRead afterwards misses
    // nothing.
    socket->connectToHost(ip, port, QIODevice::ReadWrite);
    connect(socket, SIGNAL(readyRead()), this, SLOT(getMessage()));
    connect(this, SIGNAL(SignalStateMessag(QString)), this, SLOT(dealStateMessage(QString)));
    try {
        exec();
    } catch (...) {
        QLOG_ERROR() << QString::asprintf("(%p): an uncatched exception occured in the thread", this);
    }
    socket->close();
    delete socket;
    socket = nullptr;
    log_printf("MirrorStateManager thread stopped");
}

void MirrorStateManager::getMessage()
{
    if (socket->bytesAvailable() <= 0)
        return;
    const QString message = linkio::decodeAnswer(socket->readAll());
    QLOG_DEBUG() << message;
    emit SignalStateMessag(message);
}

void MirrorStateManager::dealStateMessage(const QString &message)
{
    Q_UNUSED(message);
    // Even a message that decodes to empty text clears the flag.
    isMirroring.storeRelease(0);
}
