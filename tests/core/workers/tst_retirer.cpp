// Dropping a worker without waiting for it: the request returns at once, the worker
// ends by itself and is deleted when it reports its end, its late signals reach
// nobody, and the owner's end waits for those still ending.
#include "core/workers/desktop_thread.h"
#include "core/workers/retirer.h"
#include "owntime.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A body stuck in one wait that ignores the stop (a connect that hangs), and then
// reports something, as a link does on its way out.
class SlowWorker : public desktop_thread
{
    Q_OBJECT
public:
    explicit SlowWorker(int waitMs) : m_waitMs(waitMs) {}

signals:
    void report(int value);

protected:
    void run() override
    {
        QThread::msleep(m_waitMs);
        emit report(1);
        while (isRunning())
            QThread::msleep(5);
        emit report(2);
    }

private:
    int m_waitMs;
};

} // namespace

class TestRetirer : public QObject
{
    Q_OBJECT
private slots:
    void requestStopReturnsAtOnceAndReportsTheEnd()
    {
        SlowWorker worker(400);
        QSignalSpy finished(&worker, &worker_base::workFinished);
        worker.start();
        QElapsedTimer elapsed;
        elapsed.start();
        // "At once" is the call's own time: a wait for a processor is the machine's.
        owntime::Timer asking;
        asking.start();
        QVERIFY(worker.requestStop());
        QVERIFY2(asking.elapsed() < 100, qPrintable(QString::number(asking.elapsed())));
        QVERIFY(!worker.isRunning()); // the loop condition is false at once
        QVERIFY(worker.isActive());   // but the body is still in its wait
        QVERIFY(finished.wait(5000));
        QVERIFY(elapsed.elapsed() >= 350);
        QVERIFY(!worker.isActive());
        QCOMPARE(finished.count(), 1);
        QVERIFY(!worker.requestStop()); // nothing runs: no end is to come
    }

    void retiredWorkerGoesOnceItHasEnded()
    {
        QObject receiver;
        int reports = 0;
        auto *worker = new SlowWorker(400);
        connect(worker, &SlowWorker::report, &receiver, [&reports](int) { ++reports; });
        QPointer<SlowWorker> watch(worker);
        worker->start();
        WorkerRetirer retirer;
        owntime::Timer retiring;
        retiring.start();
        retirer.retire(worker, &receiver);
        QVERIFY2(retiring.elapsed() < 100, qPrintable(QString::number(retiring.elapsed())));
        QCOMPARE(retirer.pending(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000);
        QCOMPARE(retirer.pending(), 0);
        // Its reports after the retirement were for nobody.
        QCOMPARE(reports, 0);
    }

    void workerThatHadEndedGoesAtOnce()
    {
        auto *worker = new SlowWorker(0);
        QPointer<SlowWorker> watch(worker);
        worker->start();
        worker->requestStop();
        QTRY_VERIFY_WITH_TIMEOUT(!worker->isActive(), 5000);
        WorkerRetirer retirer;
        retirer.retire(worker, nullptr);
        QVERIFY(watch.isNull());
        QCOMPARE(retirer.pending(), 0);
    }

    void finishAllWaitsForThoseStillEnding()
    {
        auto *a = new SlowWorker(300);
        auto *b = new SlowWorker(600);
        QPointer<SlowWorker> watchA(a), watchB(b);
        a->start();
        b->start();
        {
            WorkerRetirer retirer;
            retirer.retire(a, nullptr);
            retirer.retire(b, nullptr);
            QCOMPARE(retirer.pending(), 2);
        } // no event loop ran: the destructor waited and deleted them
        QVERIFY(watchA.isNull());
        QVERIFY(watchB.isNull());
    }
};

QTEST_GUILESS_MAIN(TestRetirer)
#include "tst_retirer.moc"
