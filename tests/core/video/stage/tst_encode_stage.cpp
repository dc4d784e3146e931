// The encode stage of the video pipeline: jobs run one at a time in the order handed
// over, the hold before a grab can wait for the job in hand until a deadline (and
// stops waiting the moment it ends), and the plan of when a job ends comes from the
// durations of the recent ones.
#include "core/video/encode_stage.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = EncodeStage::Clock;
using std::chrono::milliseconds;

// A job that runs until it is let go.
class Gate
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace

class TestEncodeStage : public QObject
{
    Q_OBJECT
private slots:
    void recentDurations_data()
    {
        QTest::addColumn<QVector<qint64>>("durations");
        QTest::addColumn<double>("q");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("nothing yet") << QVector<qint64>{} << 0.5 << qint64(0);
        QTest::newRow("one") << QVector<qint64>{700} << 0.9 << qint64(700);
        QTest::newRow("shortest") << QVector<qint64>{5, 3, 9, 1, 7} << 0.0 << qint64(1);
        QTest::newRow("median of odd count") << QVector<qint64>{5, 3, 9, 1, 7} << 0.5 << qint64(5);
        QTest::newRow("longest") << QVector<qint64>{5, 3, 9, 1, 7} << 1.0 << qint64(9);
        // Only the last 16 count: the early long ones have gone.
        QVector<qint64> wrapped(4, 100000);
        for (int i = 1; i <= 16; ++i)
            wrapped << i;
        QTest::newRow("oldest forgotten: longest") << wrapped << 1.0 << qint64(16);
        QTest::newRow("oldest forgotten: median") << wrapped << 0.5 << qint64(9);
    }
    void recentDurations()
    {
        QFETCH(QVector<qint64>, durations);
        QFETCH(double, q);
        RecentDurations recent;
        for (qint64 d : durations)
            recent.add(d);
        QTEST(qint64(recent.quantile(q)), "expected");
        recent.clear();
        QCOMPARE(recent.quantile(q), int64_t(0));
    }

    // What is still to come of a job that has run for a while: only the durations longer
    // than that tell.
    void recentDurationsAbove_data()
    {
        QTest::addColumn<QVector<qint64>>("durations");
        QTest::addColumn<qint64>("floor");
        QTest::addColumn<double>("q");
        QTest::addColumn<bool>("found");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("nothing yet") << QVector<qint64>{} << qint64(0) << 0.5 << false << qint64(0);
        QTest::newRow("all longer: the plain median") << QVector<qint64>{5, 3, 9, 1, 7} << qint64(0) << 0.5 << true
                                                      << qint64(5);
        QTest::newRow("median of the longer ones") << QVector<qint64>{5, 3, 9, 1, 7} << qint64(4) << 0.5 << true
                                                   << qint64(7);
        QTest::newRow("equal is not longer") << QVector<qint64>{5, 3, 9, 1, 7} << qint64(7) << 0.0 << true
                                             << qint64(9);
        QTest::newRow("outran them all") << QVector<qint64>{5, 3, 9, 1, 7} << qint64(9) << 0.5 << false << qint64(0);
    }
    void recentDurationsAbove()
    {
        QFETCH(QVector<qint64>, durations);
        QFETCH(qint64, floor);
        QFETCH(double, q);
        RecentDurations recent;
        for (qint64 d : durations)
            recent.add(d);
        int64_t value = 0;
        QTEST(recent.quantileAbove(floor, q, &value), "found");
        QTEST(qint64(value), "expected");
    }

    // A job that has run longer than the recent ones took is due now, not in the past:
    // the hold before the next grab then ends at once and its picture is not planned late.
    void expectedEndOfAnOverrunningJobIsNow()
    {
        EncodeStage stage;
        stage.start();
        for (int i = 0; i < 3; ++i) {
            stage.submit([] { std::this_thread::sleep_for(milliseconds(5)); });
            stage.waitIdle();
        }
        Gate gate;
        stage.submit([&gate] { gate.wait(); });
        // Let go also when a check fails, so that the stage can stop.
        struct Release
        {
            Gate &gate;
            ~Release() { gate.open(); }
        } release{gate};
        // Past what any recent job took (5 ms, a loaded machine makes them longer at most).
        Clock::time_point end;
        QVERIFY(stage.expectedEnd(0.5, &end));
        const Clock::time_point firstPlan = end;
        QTRY_VERIFY_WITH_TIMEOUT((stage.expectedEnd(0.5, &end), end - firstPlan > milliseconds(200)), 10000);
        const Clock::time_point asked = Clock::now();
        QVERIFY(stage.expectedEnd(0.5, &end));
        QVERIFY(end >= asked - milliseconds(1));
    }

    void jobsRunInOrderOneAtATime()
    {
        EncodeStage stage;
        stage.start();
        std::vector<int> order;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        for (int i = 0; i < 20; ++i) {
            stage.waitIdle();
            stage.submit([&, i] {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
        stage.stop(); // lets the last job finish
        QVERIFY(!overlapped);
        QCOMPARE(int(order.size()), 20);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(order[size_t(i)], i);
    }

    // While a job is in hand the wait ends at the deadline (false); it ends as soon as the
    // job does (true), long before a far deadline; with nothing in hand it returns at once.
    void waitIdleUntilEndsAtTheDeadlineOrTheJobsEnd()
    {
        EncodeStage stage;
        stage.start();
        QVERIFY(stage.waitIdleUntil(Clock::now() + std::chrono::seconds(30)));
        Gate gate;
        stage.submit([&gate] { gate.wait(); });
        const Clock::time_point deadline = Clock::now() + milliseconds(50);
        QVERIFY(!stage.waitIdleUntil(deadline));
        QVERIFY(Clock::now() >= deadline);

        std::thread release([&gate] {
            std::this_thread::sleep_for(milliseconds(20));
            gate.open();
        });
        const Clock::time_point before = Clock::now();
        QVERIFY(stage.waitIdleUntil(before + std::chrono::seconds(30)));
        QVERIFY(Clock::now() - before < std::chrono::seconds(10));
        release.join();
        stage.stop();
    }

    // The end of the job in hand is planned from when it was handed over and the durations
    // of the jobs before it; there is no plan while nothing is in hand.
    void expectedEndFollowsRecentJobs()
    {
        EncodeStage stage;
        stage.start();
        Clock::time_point end;
        QVERIFY(!stage.expectedEnd(0.5, &end));
        for (int i = 0; i < 3; ++i) {
            stage.submit([] { std::this_thread::sleep_for(milliseconds(40)); });
            stage.waitIdle();
        }
        QVERIFY(!stage.expectedEnd(0.5, &end));
        Gate gate;
        const Clock::time_point handedOver = Clock::now();
        stage.submit([&gate] { gate.wait(); });
        QVERIFY(stage.expectedEnd(0.5, &end));
        // At least the 40 ms the recent jobs took; a loaded machine only makes them longer.
        QVERIFY(end - handedOver >= milliseconds(40));
        QVERIFY(end - handedOver < std::chrono::seconds(10));
        gate.open();
        stage.waitIdle();
        QVERIFY(!stage.expectedEnd(0.5, &end));
        stage.stop();
    }

    // A stopped stage starts again, and a stop with nothing in hand returns.
    void restartsAfterStop()
    {
        EncodeStage stage;
        stage.stop();
        stage.start();
        std::atomic<int> ran{0};
        stage.submit([&ran] { ++ran; });
        stage.stop();
        stage.start();
        stage.submit([&ran] { ++ran; });
        stage.stop();
        QCOMPARE(ran.load(), 2);
    }
};

QTEST_GUILESS_MAIN(TestEncodeStage)
#include "tst_encode_stage.moc"
