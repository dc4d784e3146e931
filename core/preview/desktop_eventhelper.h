// Carries the preview's mouse, touch and key input to the receiver: the GUI
// thread turns each event into a text message on a queue, the worker writes
// the queue to the receiver's TCP port 8121. Coordinates are in a 1280 x 720
// space that covers the preview widget.
#pragma once

#include "core/workers/desktop_thread.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

class QEvent;
class QMouseEvent;
class QWidget;

class desktop_eventhelper : public desktop_thread
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 8121;
    static constexpr int kSpaceWidth = 1280;
    static constexpr int kSpaceHeight = 720;
    static constexpr quint32 kMoveIntervalMs = 15;

    explicit desktop_eventhelper(const QString &ip);
    ~desktop_eventhelper() override;

    void writeMousePressMessage(QWidget *widget, QMouseEvent *event);
    void writeMouseMoveMessage(QWidget *widget, QMouseEvent *event);
    void writeMouseReleaseMessage(QWidget *widget, QMouseEvent *event);
    void writeTouchEvent(QWidget *widget, QEvent *event);
    void writeTouchMessage(int x, int y, int action);
    void writeTouchMessage(int x0, int y0, int x1, int y1, int action);
    void writeKeyMessage(int code);

    // What is queued and not yet written, for tests.
    QList<QByteArray> pendingMessages() const;

protected:
    void run() override;

private:
    void writeMouseMessage(QWidget *widget, QMouseEvent *event, int action);
    void enqueueLocked(const QByteArray &message);
    // The contact slot (0 or 1) of a system touch id, or -1 when both are taken.
    int touchSlot(int systemId);

    QString ip;
    mutable QMutex m_queueLock;
    QList<QByteArray> m_queue;
    // System touch ids are not 0 and 1; contacts are numbered in order of appearance.
    QMap<int, int> m_touchSlots;
};
