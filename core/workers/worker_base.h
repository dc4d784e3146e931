// The start/stop handshake shared by the two worker bases: the object runs its
// work body on a private thread (PrivateThread); start and stop block their caller
// until the body has begun or ended.
#pragma once

#include "core/workers/private_thread.h"

#include <QThread>

class worker_base : public QThread
{
    Q_OBJECT
public:
    worker_base();
    ~worker_base() override;

    // Returns once the work body has begun (or, for a body that ends at once, ran);
    // a no-op while it runs.
    void start();
    // Asks the body to end and returns once it has; a no-op when not running.
    void stop();
    // The loop condition of every work body: running and not asked to stop.
    bool isRunning() const;

protected:
    virtual void workBody() = 0;
    virtual void stopStarting() {}
    virtual void stopFinished() {}

private:
    // The run on the private thread: the body, lasting at least 100 ms.
    void doWork();

    PrivateThread m_privateThread{this};
};
