// The start/stop handshake shared by the two worker bases: the object moves onto
// a private thread that runs the work body; start and stop block their caller
// (polling every 20 ms) until the body has begun or ended.
#pragma once

#include <QAtomicInt>
#include <QMutex>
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

public slots:
    void doWork();

protected:
    virtual void workBody() = 0;
    virtual void stopStarting() {}
    virtual void stopFinished() {}

private:
    QThread *m_privateThread = nullptr;
    QThread *m_ownerThread = nullptr;
    QMutex m_startStopLock;
    QAtomicInt m_running{0};
    QAtomicInt m_stopRequested{0};
};
