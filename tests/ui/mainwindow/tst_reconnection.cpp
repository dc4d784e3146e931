// The main window's reconnection counters: the pause that keeps attempts at least 4000 ms apart
// (measured from the last attempt's start, across the tick wrap), the limit of four,
// the user's cancel from the second attempt on, and a success starting over.
#include "platform/fake/fake_clock.h"
#include "ui/reconnection.h"

#include <QtTest>

class TestReconnection : public QObject
{
    Q_OBJECT
private slots:
    void interval_data()
    {
        QTest::addColumn<uint32_t>("lastAttempt");
        QTest::addColumn<uint32_t>("now");
        QTest::addColumn<uint32_t>("pause");
        QTest::newRow("right after") << 10000u << 10000u << 4000u;
        QTest::newRow("1500 ms after") << 10000u << 11500u << 2500u;
        QTest::newRow("interval over") << 10000u << 14000u << 0u;
        QTest::newRow("long ago") << 10000u << 90000u << 0u;
        QTest::newRow("across the wrap") << 0xFFFFFF00u << 0x00000100u << 3488u;
    }
    void interval()
    {
        QFETCH(uint32_t, lastAttempt);
        QFETCH(uint32_t, now);
        QFETCH(uint32_t, pause);
        platform::FakeClock clock(lastAttempt);
        platform::ScopedBackend<platform::Clock> useClock(&clock);
        Reconnection reconnection;
        reconnection.countAttempt(); // the first one, at lastAttempt
        clock.set(now);
        int32_t since = 0;
        QCOMPARE(reconnection.pauseBeforeNextAttempt(&since), pause);
        QCOMPARE(since, int32_t(now - lastAttempt));
        // The pause is the caller's to wait out with a timer: nothing sleeps here.
        QCOMPARE(clock.sleptMs(), 0u);
        reconnection.countAttempt();
        QCOMPARE(reconnection.attempts(), 2);
        QCOMPARE(reconnection.pauseBeforeNextAttempt(), 4000u);
    }

    void limitsAndSuccess()
    {
        platform::FakeClock clock(5000);
        platform::ScopedBackend<platform::Clock> useClock(&clock);
        Reconnection reconnection;
        QVERIFY(!reconnection.succeeded()); // a first stream is no reconnection
        reconnection.begin();
        QVERIFY(reconnection.active());
        QVERIFY(!reconnection.canceledByUser(true));
        reconnection.countAttempt();
        QVERIFY(!reconnection.canceledByUser(true));
        reconnection.countAttempt();
        QVERIFY(reconnection.canceledByUser(true));
        QVERIFY(!reconnection.canceledByUser(false));
        reconnection.countAttempt();
        QVERIFY(!reconnection.exhausted());
        reconnection.countAttempt();
        QVERIFY(reconnection.exhausted());
        QVERIFY(reconnection.succeeded());
        QVERIFY(!reconnection.active());
        QCOMPARE(reconnection.attempts(), 0);
        reconnection.begin();
        reconnection.countAttempt();
        reconnection.reset();
        QVERIFY(!reconnection.active());
        QCOMPARE(reconnection.attempts(), 0);
    }
};

QTEST_APPLESS_MAIN(TestReconnection)
#include "tst_reconnection.moc"
