// Which session kind the environment describes, and that the harness's
// worlds are what their tests take them for.
#include "platform/session.h"

#include <QtTest>

// Holds session detection to a table of given values, then checks the running process's own
// session against its environment. The table passes both values in as arguments, so it needs no
// particular desktop, while the last test works out its expected answer from WAYLAND_DISPLAY as
// the run finds it.
class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void detection_data()
    {
        QTest::addColumn<QByteArray>("waylandDisplay");
        QTest::addColumn<QByteArray>("sessionType");
        QTest::addColumn<bool>("wayland");
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << false;
        QTest::newRow("x11 session") << QByteArray() << QByteArray("x11") << false;
        QTest::newRow("tty session") << QByteArray() << QByteArray("tty") << false;
        QTest::newRow("wayland display") << QByteArray("wayland-0") << QByteArray() << true;
        QTest::newRow("wayland session type") << QByteArray() << QByteArray("wayland") << true;
        // The session type is matched without regard to case.
        QTest::newRow("session type in capitals") << QByteArray() << QByteArray("Wayland") << true;
        // XWayland programs see both: the compositor's display decides.
        QTest::newRow("display wins over x11") << QByteArray("wayland-1") << QByteArray("x11") << true;
        // A display name made only of spaces counts as not set.
        QTest::newRow("blank display") << QByteArray("  ") << QByteArray() << false;
    }

    void detection()
    {
        QFETCH(QByteArray, waylandDisplay);
        QFETCH(QByteArray, sessionType);
        QFETCH(bool, wayland);
        QCOMPARE(platform::detectSession(waylandDisplay, sessionType) == platform::SessionType::wayland, wayland);
    }

    void theProcessSessionFollowsTheEnvironment()
    {
        // Unset and empty both count as empty here, so either one makes the test expect x11 and
        // its name from toString().
        const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
        QCOMPARE(platform::sessionType() == platform::SessionType::wayland, wayland);
        QCOMPARE(QByteArray(platform::toString(platform::sessionType())), QByteArray(wayland ? "wayland" : "x11"));
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
