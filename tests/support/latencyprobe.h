// How long a window's event loop stopped answering, counting only the GUI thread's
// own share.
#pragma once

#include "owntime.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// The window's event loop, watched from the moment a slow path starts: a timer
// that should fire every 50 ms; the longest gap between two of its ticks (or since
// the last one) tells how long the window stopped answering. The time the GUI thread
// spent waiting for a processor meanwhile is the machine's, not the window's: a busy
// machine delays every tick, and that is left out.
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
        mLastWaited = owntime::runQueueWaitMs();
        mTimer.start();
    }
    qint64 worstGap()
    {
        tick();
        return mWorst;
    }

private:
    void tick()
    {
        const qint64 now = mClock.elapsed();
        const qint64 waited = owntime::runQueueWaitMs();
        mWorst = qMax(mWorst, now - mLast - (waited - mLastWaited));
        mLast = now;
        mLastWaited = waited;
    }
    QTimer mTimer;
    QElapsedTimer mClock;
    qint64 mLast = 0;
    qint64 mLastWaited = 0;
    qint64 mWorst = 0;
};
