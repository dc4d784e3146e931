#include "core/input/desktop_mouse.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "platform/windowinfo.h"

#include <QHostAddress>
#include <QThread>
#include <QUdpSocket>
#include <QtEndian>

namespace {
constexpr uint32_t kInterval = 16;
}

desktop_mouse::desktop_mouse(const QString &address) : mAddress(address) {}

desktop_mouse::~desktop_mouse()
{
    stopSendMouse();
    if (mThread) {
        mThread->quit();
        mThread->wait();
        delete mThread;
    }
}

void desktop_mouse::startSendMouse()
{
    QMutexLocker lock(&mLock);
    log_printf("desktop_mouse startSendMouse begin \n");
    mStop = 0;
    if (!mThread) {
        mThread = new QThread;
        moveToThread(mThread);
        connect(mThread, SIGNAL(started()), this, SLOT(doWork()));
        mThread->start(QThread::InheritPriority);
    } else {
        // Once moved, the object stays on its thread; a later start runs the loop there again.
        QMetaObject::invokeMethod(this, "doWork", Qt::QueuedConnection);
    }
    while (!mRunning) {
        log_printf("desktop_mouse wait thread start");
        platform::sleepMs(20);
    }
    log_printf("desktop_mouse startSendMouse over \n");
}

void desktop_mouse::stopSendMouse()
{
    QMutexLocker lock(&mLock);
    log_printf("desktop_mouse stopSendMouse begin\n");
    if (mRunning) {
        mStop = 1;
        while (mStop)
            platform::sleepMs(20);
        mRunning = 0;
    }
    log_printf("desktop_mouse stopSendMouse over  \n");
}

void desktop_mouse::pauseSendMouse(bool pause)
{
    mPaused = pause;
}

QByteArray desktop_mouse::datagram(bool hasCursor, int x, int y, const QSize &screen, int *lastX, int *lastY)
{
    if (hasCursor && screen.width() > 0 && screen.height() > 0) {
        *lastX = int(float(x) * 1920.0f / float(screen.width()) + 0.5f);
        *lastY = int(float(y) * 1080.0f / float(screen.height()) + 0.5f);
    }
    QByteArray out(32, '\0');
    uchar *p = reinterpret_cast<uchar *>(out.data());
    qToLittleEndian<quint32>(0x2929, p);
    qToLittleEndian<quint32>(hasCursor ? 1 : 0, p + 4);
    qToLittleEndian<qint32>(*lastX, p + 8);
    qToLittleEndian<qint32>(*lastY, p + 12);
    return out;
}

void desktop_mouse::doWork()
{
    mRunning = 1;
    const uint32_t began = platform::tickCount();
    QUdpSocket *socket = new QUdpSocket;
    const QHostAddress destination(mAddress);
    uint32_t previous = platform::tickCount() - kInterval;
    int lastX = 0, lastY = 0;
    while (!mStop) {
        const uint32_t elapsed = platform::ticksSince(previous, platform::tickCount());
        if (elapsed < kInterval)
            platform::sleepMs(kInterval - elapsed);
        const QRect screen = platform::input().screenRect();
        platform::WindowInfo::Cursor cursor;
        const bool hasCursor =
            platform::windowInfo().cursor(&cursor) == platform::WindowInfo::Result::ok && cursor.handle;
        const QPoint at = cursor.position - screen.topLeft();
        const QByteArray packet = datagram(hasCursor, at.x(), at.y(), screen.size(), &lastX, &lastY);
        if (!mPaused) {
            socket->writeDatagram(packet, destination, quint16(mPort));
            socket->flush();
        }
        previous = platform::tickCount();
    }
    delete socket;
    if (platform::ticksSince(began, platform::tickCount()) < 100)
        platform::sleepMs(50);
    mStop = 0;
}
