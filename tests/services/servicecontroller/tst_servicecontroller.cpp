// The service controller over systemd's bus interface, against a stand-in
// systemd on the harness's private bus: states, configuration, start, stop
// with its wait, pause and resume, and the answers without a manager.
#include "platform/fake/fake_clock.h"
#include "platform/linux/systemd_servicemanager.h"
#include "services/servicecontroller.h"
#include "testenv.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include <memory>

namespace {

// Gives an empty string when the variable is unset, which initTestCase() turns into a failure
// before a test can use it.
QString busAddress()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
}

const QStringList kUnits{
    QStringLiteral("Halvorne.service,active=active,desc=Input helper,exec=/opt/halvorne/halvorne,file=enabled"),
    QStringLiteral("stopped.service,active=inactive,file=disabled,exec=/usr/bin/stopped"),
    QStringLiteral("failed.service,active=failed"),
    QStringLiteral("starting.service,active=activating"),
    QStringLiteral("stopping.service,active=deactivating"),
    QStringLiteral("frozen.service,active=active,freezer=frozen"),
    QStringLiteral("static.service,active=active,file=static"),
    QStringLiteral("slowstop.service,active=active,stopreads=3"),
    QStringLiteral("neverstops.service,active=active,stopreads=-1"),
    QStringLiteral("guarded.service,active=active,denystop"),
    QStringLiteral("hang.service,active=active,hang"),
};

} // namespace

class TestServiceController : public QObject
{
    Q_OBJECT

private:
    QProcess mSystemd;
    std::unique_ptr<platform::SystemdServiceManager> mManager;

    platform::SystemdServiceManager *manager()
    {
        if (mSystemd.state() == QProcess::NotRunning) {
            QStringList args;
            for (const QString &unit : kUnits)
                args << QStringLiteral("--unit") << unit;
            mSystemd.start(QStringLiteral(FAKE_SYSTEMD), args);
            if (!mSystemd.waitForReadyRead(10000) || !mSystemd.readLine().startsWith("ready"))
                qFatal("the stand-in systemd did not come up");
            mManager = std::make_unique<platform::SystemdServiceManager>(busAddress(), 300);
        }
        return mManager.get();
    }

private slots:
    // A failure here makes QtTest skip the test functions, so a missing bus shows up as one clear
    // message.
    void initTestCase() { QVERIFY2(!busAddress().isEmpty(), "needs the harness's private bus"); }

    void cleanupTestCase()
    {
        // The manager goes first, while the process it talks to is still there. The process then
        // gets five seconds to end by itself before it is killed, and the last wait reaps it
        // before QProcess is destroyed.
        mManager.reset();
        if (mSystemd.state() != QProcess::NotRunning) {
            mSystemd.terminate();
            if (!mSystemd.waitForFinished(5000)) {
                mSystemd.kill();
                mSystemd.waitForFinished();
            }
        }
    }

    // Runs before the stand-in takes its name: a bus without systemd, and no bus at all.
    void withoutManager_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("nothing on the bus") << busAddress();
        QTest::newRow("no bus") << QStringLiteral("unix:path=") + testenv::tmpDir() + QStringLiteral("/no-bus");
    }
    void withoutManager()
    {
        QFETCH(QString, address);
        platform::SystemdServiceManager systemd(address, 1000);
        ServiceController controller(QStringLiteral("Halvorne"), &systemd);
        QVERIFY(!controller.isRunning());
        QVERIFY(!controller.isInstalled());
        QCOMPARE(controller.serviceDescription(), QString());
        QCOMPARE(controller.serviceFilePath(), QString());
        QCOMPARE(controller.startupType(), ServiceController::ManualStartup);
        QVERIFY(!controller.start());
        // QtTest fails the test if an announced message does not arrive, so this also asserts that
        // stop() warns. It has to come before the call.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^stopping")));
        QVERIFY(!controller.stop());
    }

    void isRunning_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("running");
        QTest::newRow("active") << "Halvorne" << true;
        QTest::newRow("full unit name") << "Halvorne.service" << true;
        QTest::newRow("inactive") << "stopped" << false;
        QTest::newRow("failed") << "failed" << false;
        // Units on their way up or down count as running, as does a frozen one; failed and
        // inactive do not.
        QTest::newRow("activating") << "starting" << true;
        QTest::newRow("deactivating") << "stopping" << true;
        QTest::newRow("frozen") << "frozen" << true;
        QTest::newRow("no such unit") << "missing" << false;
        QTest::newRow("manager does not answer") << "hang" << false;
    }
    void isRunning()
    {
        QFETCH(QString, service);
        QFETCH(bool, running);
        ServiceController controller(service, manager());
        QCOMPARE(controller.serviceName(), service);
        QCOMPARE(controller.isRunning(), running);
    }

    void configuration_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("path");
        // The startup type travels as an int, so the enum needs no metatype registration for the
        // test table.
        QTest::addColumn<int>("startup");
        QTest::newRow("enabled") << "Halvorne" << true << "Input helper" << "/opt/halvorne/halvorne"
                                 << int(ServiceController::AutoStartup);
        QTest::newRow("disabled") << "stopped" << true << "" << "/usr/bin/stopped"
                                  << int(ServiceController::ManualStartup);
        QTest::newRow("static") << "static" << true << "" << "" << int(ServiceController::ManualStartup);
        QTest::newRow("no such unit") << "missing" << false << "" << "" << int(ServiceController::ManualStartup);
        // A unit whose query gets no reply must look just like one that does not exist: not
        // installed, empty strings, manual startup.
        QTest::newRow("manager does not answer") << "hang" << false << "" << ""
                                                 << int(ServiceController::ManualStartup);
    }
    void configuration()
    {
        QFETCH(QString, service);
        QFETCH(bool, installed);
        QFETCH(QString, description);
        QFETCH(QString, path);
        QFETCH(int, startup);
        ServiceController controller(service, manager());
        QCOMPARE(controller.isInstalled(), installed);
        QCOMPARE(controller.serviceDescription(), description);
        QCOMPARE(controller.serviceFilePath(), path);
        QCOMPARE(int(controller.startupType()), startup);
    }

    void startAndPause()
    {
        ServiceController controller(QStringLiteral("stopped"), manager());
        QVERIFY(!controller.pause()); // nothing to freeze while it is stopped
        // Passing arguments makes the start fail as a whole; the next line checks that the unit
        // was not started without them.
        QVERIFY(!controller.start({QStringLiteral("--verbose")}));
        QVERIFY(!controller.isRunning());
        QVERIFY(controller.start());
        QVERIFY(controller.isRunning());
        QVERIFY(controller.pause());
        // A paused service still counts as running, so isRunning() cannot tell pause from resume;
        // the return values do that.
        QVERIFY(controller.isRunning());
        QVERIFY(controller.resume());
        QVERIFY(controller.isRunning());

        ServiceController missing(QStringLiteral("missing"), manager());
        QVERIFY(!missing.start());
        QVERIFY(!missing.pause());
    }

    void stop_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("warning");
        // Milliseconds slept on the fake clock. Three polls taking 600 come to 200 each, and the
        // 2000 of the unit that never stops equals ten such waits. Refused and missing units fail
        // without any wait.
        QTest::addColumn<uint>("waited");
        QTest::newRow("stops at once") << "Halvorne" << true << false << 0u;
        QTest::newRow("stops after three polls") << "slowstop" << true << false << 600u;
        QTest::newRow("never stops") << "neverstops" << false << false << 2000u;
        QTest::newRow("refused") << "guarded" << false << true << 0u;
        QTest::newRow("no such unit") << "missing" << false << true << 0u;
    }
    void stop()
    {
        QFETCH(QString, service);
        QFETCH(bool, stopped);
        QFETCH(bool, warning);
        QFETCH(uint, waited);
        // The fake clock replaces the real one until the function returns, so the waits cost no
        // real time and can be compared exactly. It is declared before the guard that points to it
        // and thus outlives it.
        platform::FakeClock clock;
        platform::ScopedBackend<platform::Clock> useClock(&clock);
        ServiceController controller(service, manager());
        if (warning)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^stopping")));
        QCOMPARE(controller.stop(), stopped);
        QCOMPARE(clock.sleptMs(), waited);
        if (stopped)
            QVERIFY(!controller.isRunning());
    }

    // The unit is known and the manager answers, so these refusals come from the operations
    // themselves and not from a failed lookup.
    void noSystemdCounterpart()
    {
        ServiceController controller(QStringLiteral("Halvorne"), manager());
        QVERIFY(!controller.uninstall());
        for (int code : {-1, 0, 5, 127, 128})
            QVERIFY(!controller.sendCommand(code));
    }

    void install_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("result");
        QTest::newRow("exit 0") << 0 << true;
        QTest::newRow("exit 3") << 3 << false;
    }
    void install()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, result);
        const QString script = testenv::tmpDir() + QStringLiteral("/service.sh");
        const QString record = testenv::tmpDir() + QStringLiteral("/args.txt");
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script writes every argument followed by a bar, so "svc user" arriving as one
        // argument gives "svc user|", while a split one would give "svc|user|". The %s is left
        // alone by arg(), which replaces numbered markers.
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1'\nexit %2\n").arg(record).arg(exitCode).toUtf8());
        // Closing flushes the text and is needed before the run, as Linux refuses to execute a
        // file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QCOMPARE(ServiceController::install(script, QStringLiteral("svc user"), QStringLiteral("p w")), result);
        QFile args(record);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll(), QByteArray("-i|svc user|")); // the password never reaches a command line
        // A program that cannot be started counts as a failed install, just like a non-zero exit
        // code.
        QVERIFY(!ServiceController::install(testenv::tmpDir() + QStringLiteral("/absent")));
    }
};

// Gives the tests a QCoreApplication without needing a display.
QTEST_GUILESS_MAIN(TestServiceController)
#include "tst_servicecontroller.moc"
