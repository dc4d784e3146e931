// The main window's reconnection counters: attempts at least 4000 ms apart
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
        QTest::addColumn<uint32_t>("slept");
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
        QFETCH(uint32_t, slept);
        platform::FakeClock clock(lastAttempt);
        platform::ScopedBackend<platform::Clock> useClock(&clock);
        Reconnection reconnection;
        reconnection.nextAttempt(); // the first one, at lastAttempt
        const uint32_t before = clock.sleptMs();
        clock.set(now);
        QCOMPARE(reconnection.nextAttempt(), int32_t(now - lastAttempt));
        QCOMPARE(clock.sleptMs() - before, slept);
        QCOMPARE(reconnection.attempts(), 2);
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
        reconnection.nextAttempt();
        QVERIFY(!reconnection.canceledByUser(true));
        reconnection.nextAttempt();
        QVERIFY(reconnection.canceledByUser(true));
        QVERIFY(!reconnection.canceledByUser(false));
        reconnection.nextAttempt();
        QVERIFY(!reconnection.exhausted());
        reconnection.nextAttempt();
        QVERIFY(reconnection.exhausted());
        QVERIFY(reconnection.succeeded());
        QVERIFY(!reconnection.active());
        QCOMPARE(reconnection.attempts(), 0);
        reconnection.begin();
        reconnection.nextAttempt();
        reconnection.reset();
        QVERIFY(!reconnection.active());
        QCOMPARE(reconnection.attempts(), 0);
    }
};

QTEST_APPLESS_MAIN(TestReconnection)
#include "tst_reconnection.moc"
