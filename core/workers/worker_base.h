// The start/stop handshake shared by the two worker bases: the object runs its
// work body on a private thread (PrivateThread); start and stop block their caller
// until the body has begun or ended. requestStop only asks: the body ends by itself
// and workFinished follows on the owner's thread.
#pragma once

#include "core/workers/private_thread.h"

#include <QAtomicInt>
#include <QThread>

class worker_base : public QThread
{
    Q_OBJECT
public:
    worker_base();
    ~worker_base() override;

    // Returns once the work body has begun (or, for a body that ends at once, ran);
    // a no-op while it runs. A run whose body has returned and that only sits out its
    // minimum time is waited for and started again.
    void start();
    // Asks the body to end and returns once it has; a no-op when not running.
    void stop();
    // Asks the body to end and returns at once; false when it was not running (no
    // workFinished is then to come).
    bool requestStop();
    // The loop condition of every work body: running and not asked to stop.
    bool isRunning() const;
    // Whether a run is under way, asked to stop or not.
    bool isActive() const { return m_privateThread.isRunning(); }

signals:
    // On the owner's thread, once a run's thread has ended: the worker may be deleted.
    void workFinished();

protected:
    virtual void workBody() = 0;
    virtual void stopStarting() {}
    virtual void stopFinished() {}

private:
    // The run on the private thread: the body, lasting at least 100 ms.
    void doWork();

    PrivateThread m_privateThread{this};
    QAtomicInt m_bodyDone{0}; // the body returned; only the short pause at the end remains
};
