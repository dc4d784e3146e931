// How long a window's event loop stopped answering: counting only the GUI thread's
// own share, and as the user saw it.
#pragma once

#include "owntime.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// The window's event loop, watched from the moment a slow path starts: a timer
// that should fire every 50 ms; the longest gap between two of its ticks (or since
// the last one) tells how long the window stopped answering.
// worstGap() leaves out the time the GUI thread spent waiting for a processor
// meanwhile: a busy machine delays every tick, and that is the machine's, not the
// window's. So is a wait for a processor of the X server or of another of the
// program's threads while the GUI thread was blocked (a repaint waits for the
// server's answer; a thread that holds what the GUI thread needs, a lock of the
// program's or the kernel's memory map, may be kept from a processor): of the time
// the GUI thread neither ran nor waited to run, as much as the longest of those
// waits is left out too, never the GUI thread's own work. It is blind, though, to the program starving its own GUI thread (its
// other threads taking the processors the GUI thread waits for). worstWallGap() is
// the plain wall-clock gap, which counts that too, and every other program's load:
// it takes a looser bound, as a backstop.
class LatencyProbe
{
public:
    LatencyProbe()
    {
        mTimer.setTimerType(Qt::PreciseTimer);
        mTimer.setInterval(50);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        mClock.start();
        mLast = 0;
        mWorst = 0;
        mWorstWall = 0;
        mLastWaited = owntime::runQueueWaitMs();
        mLastRan = owntime::onCpuMs();
        mLastXWaited = owntime::xServerRunQueueWaitMs();
        mLastOthersWaited = owntime::otherThreadsRunQueueWaitMs();
        mTimer.start();
    }
    qint64 worstGap()
    {
        tick();
        return mWorst;
    }
    qint64 worstWallGap()
    {
        tick();
        return mWorstWall;
    }

private:
    void tick()
    {
        const qint64 now = mClock.elapsed();
        const qint64 waited = owntime::runQueueWaitMs();
        const qint64 ran = owntime::onCpuMs();
        const qint64 xWaited = owntime::xServerRunQueueWaitMs();
        const QHash<QString, qint64> othersWaited = owntime::otherThreadsRunQueueWaitMs();
        qint64 longestWait = xWaited - mLastXWaited;
        for (auto it = othersWaited.cbegin(); it != othersWaited.cend(); ++it)
            longestWait = qMax(longestWait, it.value() - mLastOthersWaited.value(it.key(), 0));
        const qint64 own = now - mLast - (waited - mLastWaited);
        const qint64 blocked = qMax<qint64>(0, own - (ran - mLastRan));
        mWorst = qMax(mWorst, own - qMin(blocked, longestWait));
        mWorstWall = qMax(mWorstWall, now - mLast);
        mLast = now;
        mLastWaited = waited;
        mLastRan = ran;
        mLastXWaited = xWaited;
        mLastOthersWaited = othersWaited;
    }
    QTimer mTimer;
    QElapsedTimer mClock;
    qint64 mLast = 0;
    qint64 mLastWaited = 0;
    qint64 mLastRan = 0;
    qint64 mLastXWaited = 0;
    QHash<QString, qint64> mLastOthersWaited;
    qint64 mWorst = 0;
    qint64 mWorstWall = 0;
};
