/*
 * Maps widget positions into the 1280 x 720 space, formats the events as text and queues them;
 * run() connects, then takes the messages off in order and writes them one at a time. The queue is
 * where the two threads meet and is touched only under m_queueLock, whereas the touch slots have
 * no lock and belong to the thread that calls writeTouchEvent(). Mouse moves are thinned out
 * before they reach the queue; presses, releases, touches and keys are not. Whatever is still
 * queued when run() ends is discarded.
 */
#include "core/preview/desktop_eventhelper.h"

#include "logging/logger.h"
#include "platform/clock.h"

#include <QMouseEvent>
#include <QTcpSocket>
#include <QTouchEvent>
#include <QWidget>

namespace {

const int kConnectTimeoutMs = 3000;
const int kWriteTimeoutMs = 100;
const uint32_t kIdleSleepMs = 5;

enum Action { Down = 0, Up = 1, Move = 2, FirstUp = 6, SecondDown = 261, SecondUp = 262 };

// One throttle for the whole process: only one sender exists at a time.
QMutex g_moveLock;
bool g_moveStamped = false;
uint32_t g_lastMove = 0;

// A move is let through when more than 15 ms passed since the last one let
// through; the very first move only sets the stamp.
bool takeMoveSlot()
{
    QMutexLocker lock(&g_moveLock);
    const uint32_t now = platform::tickCount();
    // A flag of its own, since 0 is a possible tick count and cannot mean "no stamp yet".
    if (!g_moveStamped) {
        g_moveStamped = true;
        g_lastMove = now;
        return false;
    }
    // With the last move let through at tick 1000, 1015 is refused and 1016 passes. A refused move
    // leaves the stamp alone, so steady movement cannot keep pushing the next slot away.
    if (platform::ticksSince(g_lastMove, now) <= desktop_eventhelper::kMoveIntervalMs)
        return false;
    g_lastMove = now;
    return true;
}

} // namespace

desktop_eventhelper::desktop_eventhelper(const QString &ip) : ip(ip) {}

desktop_eventhelper::~desktop_eventhelper() = default;

// The caller must hold m_queueLock; the mutex is not recursive, so locking it again here would
// deadlock.
void desktop_eventhelper::enqueueLocked(const QByteArray &message)
{
    m_queue.append(message);
}

QList<QByteArray> desktop_eventhelper::pendingMessages() const
{
    QMutexLocker lock(&m_queueLock);
    return m_queue;
}

void desktop_eventhelper::writeMouseMessage(QWidget *widget, QMouseEvent *event, int action)
{
    const int width = widget->width();
    const int height = widget->height();
    if (width <= 0 || height <= 0)
        return; // nothing to map onto
    const QPoint p = event->localPos().toPoint();
    // The product is formed in 64 bits and divided last to keep precision: x = 320 in a widget 640
    // wide gives 320 * 1280 / 640 = 640.
    const int x = int(qint64(p.x()) * kSpaceWidth / width);
    const int y = int(qint64(p.y()) * kSpaceHeight / height);
    const QByteArray message = "MIRRORTOUCHEVENT\r\n" + QByteArray::number(action) + "\r\n{" +
                               QByteArray::number(x) + ',' + QByteArray::number(y) + "}\r\n";
    QMutexLocker lock(&m_queueLock);
    enqueueLocked(message);
    QLOG_DEBUG() << message;
}

void desktop_eventhelper::writeMousePressMessage(QWidget *widget, QMouseEvent *event)
{
    writeMouseMessage(widget, event, Down);
}

void desktop_eventhelper::writeMouseMoveMessage(QWidget *widget, QMouseEvent *event)
{
    if (!takeMoveSlot())
        return;
    writeMouseMessage(widget, event, Move);
}

void desktop_eventhelper::writeMouseReleaseMessage(QWidget *widget, QMouseEvent *event)
{
    writeMouseMessage(widget, event, Up);
}

// A known id keeps its slot, a new one gets the lowest free slot. With ids 17 and 42 holding 0 and
// 1, a third contact gets -1 until one of them is released.
int desktop_eventhelper::touchSlot(int systemId)
{
    auto found = m_touchSlots.constFind(systemId);
    if (found != m_touchSlots.constEnd())
        return found.value();
    const QList<int> taken = m_touchSlots.values();
    for (int slot = 0; slot < 2; ++slot) {
        if (!taken.contains(slot)) {
            m_touchSlots.insert(systemId, slot);
            return slot;
        }
    }
    return -1;
}

void desktop_eventhelper::writeTouchEvent(QWidget *widget, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::TouchBegin && type != QEvent::TouchUpdate && type != QEvent::TouchEnd)
        return;
    const double width = widget->width();
    const double height = widget->height();
    auto *touch = static_cast<QTouchEvent *>(event);

    int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
    bool firstSeen = false, secondSeen = false;
    int action = -1;
    // Slots are freed only after the loop, so a contact that appears in the same event cannot take
    // over the slot of one being lifted and overwrite its coordinates.
    QList<int> released;
    for (const QTouchEvent::TouchPoint &point : touch->touchPoints()) {
        const int slot = touchSlot(point.id());
        if (slot < 0)
            continue;
        // Noted before the size check, so that a lifted contact frees its slot even when the
        // widget has no area.
        if (point.state() == Qt::TouchPointReleased)
            released.append(point.id());
        if (width <= 0 || height <= 0)
            continue;
        const int x = int(point.pos().x() * kSpaceWidth / width);
        const int y = int(point.pos().y() * kSpaceHeight / height);
        if (slot == 0) {
            firstSeen = true;
            x0 = x;
            y0 = y;
            if (point.state() == Qt::TouchPointPressed)
                action = Down;
            else if (point.state() == Qt::TouchPointReleased)
                action = FirstUp;
            else
                action = Move;
        } else {
            secondSeen = true;
            x1 = x;
            y1 = y;
            // A press or release of this contact replaces the action found so far; a mere move
            // does not hide a FirstUp.
            if (point.state() == Qt::TouchPointPressed)
                action = SecondDown;
            else if (point.state() == Qt::TouchPointReleased)
                action = SecondUp;
            else if (action != FirstUp)
                action = Move;
        }
    }
    for (int id : released)
        m_touchSlots.remove(id);
    if (type == QEvent::TouchEnd)
        m_touchSlots.clear();

    if (firstSeen && secondSeen) {
        writeTouchMessage(x0, y0, x1, y1, action);
        return;
    }
    // A contact reported alone has its release sent as a plain Up (1); 6 and 262 go out only in
    // messages that carry both contacts.
    if (action == SecondUp || action == FirstUp)
        action = Up;
    if (firstSeen)
        writeTouchMessage(x0, y0, action);
    else if (secondSeen)
        writeTouchMessage(x1, y1, action);
}

void desktop_eventhelper::writeTouchMessage(int x, int y, int action)
{
    const QByteArray message = "MIRRORTOUCHEVENT\r\n" + QByteArray::number(action) + "\r\n={" +
                               QByteArray::number(x) + ',' + QByteArray::number(y) + "}\r\n";
    QMutexLocker lock(&m_queueLock);
    enqueueLocked(message);
    QLOG_DEBUG() << "writeTouchMessage:" << message;
}

void desktop_eventhelper::writeTouchMessage(int x0, int y0, int x1, int y1, int action)
{
    const QByteArray message = "MIRRORTOUCHEVENT\r\n" + QByteArray::number(action) + "\r\n={" +
                               QByteArray::number(x0) + ',' + QByteArray::number(y0) + "}={" +
                               QByteArray::number(x1) + ',' + QByteArray::number(y1) + "}\r\n";
    QMutexLocker lock(&m_queueLock);
    enqueueLocked(message);
    QLOG_DEBUG() << "writeTouchMessage:" << message;
}

void desktop_eventhelper::writeKeyMessage(int code)
{
    const QByteArray message = "KEYEVENT\r\n" + QByteArray::number(code) + "\r\n";
    QMutexLocker lock(&m_queueLock);
    enqueueLocked(message);
}

void desktop_eventhelper::run()
{
    QTcpSocket *socket = new QTcpSocket();
    socket->connectToHost(ip, kPort, QIODevice::ReadWrite);
    if (!socket->waitForConnected(kConnectTimeoutMs)) {
        QLOG_DEBUG() << "eventHelper Connect 8121 failed!";
    } else {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        while (isRunning()) {
            QByteArray message;
            bool have = false;
            {
                // The lock covers only the take, not the write below, so the thread that queues
                // input is not held up by a slow connection.
                QMutexLocker lock(&m_queueLock);
                if (!m_queue.isEmpty()) {
                    message = m_queue.takeFirst();
                    have = true;
                }
            }
            if (!have) {
                platform::sleepMs(kIdleSleepMs);
                continue;
            }
            socket->write(message);
            socket->flush();
            // This thread runs no event loop, so what flush() could not hand over is sent during
            // this wait, which lasts at most 100 ms per message.
            socket->waitForBytesWritten(kWriteTimeoutMs);
        }
    }
    {
        QMutexLocker lock(&m_queueLock);
        m_queue.clear();
    }
    delete socket;
    QLOG_DEBUG() << "desktop_event thread exit.";
}
