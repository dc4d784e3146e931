// The private-thread helper on its own: the paths its users differ in (work that
// ends before start looks, a later "begun" mark, a start time-out, a stop that has
// to wake the work) and the hand-back of the object after each run.
#include "core/workers/private_thread.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSemaphore>
#include <QtTest>

#include <atomic>

class TestPrivateThread : public QObject
{
    Q_OBJECT
private slots:
    // A refused connection ends the work at once: start must not wait for a begin it missed.
    void workThatEndsAtOnce()
    {
        QObject worker;
        PrivateThread thread(&worker);
        std::atomic<int> runs{0};
        std::atomic<QThread *> ranOn{nullptr};
        PrivateThread::Options options;
        options.startedOnEntry = false; // never marked: only the end can release start
        for (int run = 1; run <= 2; ++run) {
            QVERIFY(thread.start([&] { ranOn = QThread::currentThread(); ++runs; }, options));
            QTRY_VERIFY_WITH_TIMEOUT(!thread.isRunning(), 5000);
            QCOMPARE(runs.load(), run);
            QVERIFY(ranOn.load() != QThread::currentThread());
            QCOMPARE(worker.thread(), QThread::currentThread());
        }
    }

    void startWaitsForTheMark()
    {
        QObject worker;
        PrivateThread thread(&worker);
        std::atomic<bool> ready{false};
        PrivateThread::Options options;
        options.startedOnEntry = false;
        QVERIFY(thread.start(
            [&] {
                QThread::msleep(100);
                ready = true;
                thread.markStarted();
                while (!thread.stopRequested())
                    QThread::msleep(5);
            },
            options));
        QVERIFY(ready.load());
        QVERIFY(thread.isRunning());
        // A second start while it runs does nothing.
        QVERIFY(!thread.start([] {}));
        QVERIFY(thread.stop());
        QVERIFY(!thread.isRunning());
        QVERIFY(!thread.stop());
    }

    void startGivesUpAfterItsTimeout()
    {
        QObject worker;
        PrivateThread thread(&worker);
        PrivateThread::Options options;
        options.startedOnEntry = false;
        options.startTimeoutMs = 300;
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(thread.start(
            [&] {
                while (!thread.stopRequested())
                    QThread::msleep(5);
            },
            options));
        QVERIFY(elapsed.elapsed() >= 300);
        QVERIFY(thread.isRunning());
        thread.stop();
        QVERIFY(!thread.isRunning());
    }

    // The work blocks on something of its own; the stop's hook is what wakes it.
    void stopHookWakesTheWork()
    {
        QObject worker;
        PrivateThread thread(&worker);
        QSemaphore wake;
        QVERIFY(thread.start([&] { wake.acquire(); }));
        QVERIFY(thread.stop([&] { wake.release(); }));
        QVERIFY(!thread.isRunning());
        QCOMPARE(worker.thread(), QThread::currentThread());
    }

    // The owner forgot to stop: the helper ends the run instead of leaving a thread behind.
    void destroyedWhileRunning()
    {
        QObject worker;
        std::atomic<bool> ended{false};
        {
            PrivateThread thread(&worker);
            QVERIFY(thread.start([&] {
                while (!thread.stopRequested())
                    QThread::msleep(5);
                ended = true;
            }));
        }
        QVERIFY(ended.load());
    }
};

QTEST_GUILESS_MAIN(TestPrivateThread)
#include "tst_private_thread.moc"
