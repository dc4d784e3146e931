// The worker bases: start and stop block until the body has begun or ended,
// a worker can run again after a stop, and every run lasts at least 100 ms.
#include "core/workers/desktop_thread.h"
#include "core/workers/ethread.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>

namespace {

// Loops until asked to stop; counts runs and remembers its thread.
class LoopWorker : public desktop_thread
{
public:
    std::atomic<int> runs{0};
    std::atomic<bool> inBody{false};
    QThread *bodyThread = nullptr;

protected:
    void run() override
    {
        ++runs;
        bodyThread = QThread::currentThread();
        inBody = true;
        while (isRunning())
            QThread::msleep(5);
        inBody = false;
    }
};

// Returns at once.
class QuickWorker : public EThread
{
public:
    std::atomic<int> runs{0};

protected:
    void runnable() override { ++runs; }
};

// Blocks in one long wait that ignores the stop request until it ends.
class BlockingWorker : public desktop_thread
{
public:
    std::atomic<bool> waitEnded{false};

protected:
    void run() override
    {
        QThread::msleep(600);
        waitEnded = true;
    }
};

} // namespace

class TestWorkers : public QObject
{
    Q_OBJECT
private slots:
    void startRunsBodyOnPrivateThread()
    {
        LoopWorker worker;
        worker.start();
        QVERIFY(worker.inBody.load());
        QVERIFY(worker.isRunning());
        QVERIFY(worker.bodyThread != QThread::currentThread());
        worker.stop();
        QVERIFY(!worker.inBody.load());
        QVERIFY(!worker.isRunning());
    }

    void restartAfterStop()
    {
        LoopWorker worker;
        for (int cycle = 1; cycle <= 3; ++cycle) {
            worker.start();
            QVERIFY2(worker.isRunning(), qPrintable(QStringLiteral("cycle %1").arg(cycle)));
            QCOMPARE(worker.runs.load(), cycle);
            QVERIFY(worker.bodyThread != QThread::currentThread());
            worker.stop();
            QVERIFY(!worker.isRunning());
            QCOMPARE(worker.thread(), QThread::currentThread());
        }
    }

    // A second start while the body runs must neither hang nor start a second body.
    void startWhileRunning()
    {
        LoopWorker worker;
        worker.start();
        worker.start();
        QCOMPARE(worker.runs.load(), 1);
        QVERIFY(worker.isRunning());
        worker.stop();
        QVERIFY(!worker.isRunning());
        worker.start();
        QCOMPARE(worker.runs.load(), 2);
        worker.stop();
    }

    void stopRightAfterStart()
    {
        LoopWorker worker;
        worker.start();
        worker.stop();
        QCOMPARE(worker.runs.load(), 1);
        QVERIFY(!worker.isRunning());
    }

    void bodyThatReturnsAtOnce()
    {
        QuickWorker worker;
        QElapsedTimer timer;
        timer.start();
        worker.start();
        QCOMPARE(worker.runs.load(), 1);
        // The minimum pass keeps the run going for 100 ms; afterwards it is over by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!worker.isRunning(), 2000);
        QVERIFY(timer.elapsed() >= 100);
        worker.stop(); // a no-op once the body has ended
        worker.start();
        QCOMPARE(worker.runs.load(), 2);
        worker.stop();
    }

    void startDuringTheEndPauseStartsAgain()
    {
        QuickWorker worker;
        worker.start();
        // The body has returned (start may come back just before it counts); the run
        // sits out its 100 ms minimum.
        QTRY_COMPARE_WITH_TIMEOUT(worker.runs.load(), 1, 2000);
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(worker.runs.load(), 2, 2000);
        QTRY_VERIFY_WITH_TIMEOUT(!worker.isActive(), 2000);
        QCOMPARE(worker.runs.load(), 2);
        worker.stop();
    }

    void stopNeverStarted()
    {
        LoopWorker worker;
        worker.stop();
        QCOMPARE(worker.runs.load(), 0);
        QVERIFY(!worker.isRunning());
    }

    void stopWaitsForBlockedBody()
    {
        BlockingWorker worker;
        worker.start();
        worker.stop();
        QVERIFY(worker.waitEnded.load());
    }
};

QTEST_GUILESS_MAIN(TestWorkers)
#include "tst_workers.moc"
