// ServiceBase from the outside: the command-line dispatcher of a test service
// program (every switch, its texts and exit codes), install and uninstall as a
// user unit, and the program started the way systemd starts a service (its
// environment and a notification socket made here): the status it reports,
// the controls SIGTERM, SIGUSR1, SIGUSR2 and custom codes, in the order of the
// handler table. The manager is a stand-in systemd on the harness's private bus.
#include "platform/linux/systemd_servicemanager.h"
#include "services/servicebase.h"
#include "services/servicecontroller.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Also the name the test service takes when TEST_SERVICE_NAME is unset, so a run without settings
// addresses the unit that initTestCase() declares active.
const QString kName = QStringLiteral("telvano-test-service");

QString unitDir()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_CONFIG_HOME")) +
           QStringLiteral("/systemd/user");
}

// The socket systemd would pass as $NOTIFY_SOCKET: one datagram per report.
class NotifySocket
{
public:
    // The counter gives each socket a path of its own, because asService() holds two of them at
    // once.
    NotifySocket()
    {
        m_path = testenv::tmpDir() + QStringLiteral("/notify-%1").arg(++s_count);
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(m_path);
        // The copy is cut to fit sun_path and is always terminated. The folder from tmpDir() has
        // to be short enough for the whole path to fit, since path() hands out the uncut one.
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        // bind() fails on a path that already exists, such as one left by a run that was killed.
        unlink(address.sun_path);
        // This also catches a failed socket(), as bind() then gets -1.
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            qFatal("cannot bind the notification socket");
    }
    ~NotifySocket()
    {
        close(m_fd);
        QFile::remove(m_path);
    }
    QString path() const { return m_path; }

    // Every report up to and including the first that equals last (or until the time is up).
    QStringList until(const QString &last, int timeoutMs = 10000)
    {
        // Reports sent before this call are not lost, as they queue in the socket. Those after the
        // match stay there for the next call, so two calls in a row can check two reports with the
        // same text.
        QStringList got;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            // Only the time left is passed on, so many reports together cannot stretch the wait:
            // after 3000 of 10000 ms, poll() gets 7000.
            if (poll(&p, 1, int(timeoutMs - timer.elapsed())) <= 0)
                break;
            char buffer[4096];
            // A datagram socket keeps the message borders, so one recv() is one whole report, line
            // breaks included.
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            got << QString::fromUtf8(buffer, int(n));
            if (got.last() == last)
                break;
        }
        return got;
    }

private:
    static int s_count;
    QString m_path;
    int m_fd = -1;
};
int NotifySocket::s_count = 0;

// until() compares whole datagrams, so these must match the service's reports to the letter, with
// the line breaks and the order of the lines.
const QString kStarting = QStringLiteral("STATUS=Starting");
const QString kRunning = QStringLiteral("READY=1\nSTATUS=Running");
const QString kStopping = QStringLiteral("STOPPING=1\nSTATUS=Stopping");
const QString kPaused = QStringLiteral("STATUS=Paused");
const QString kStopped = QStringLiteral("STATUS=Stopped");

// The settings are "KEY=value" strings and go in after the removals, so a test can put
// INVOCATION_ID back on purpose, as one dispatcher row does.
QProcessEnvironment serviceEnvironment(const QStringList &settings)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A test run from a shell that systemd started must not look like a service.
    env.remove(QStringLiteral("INVOCATION_ID"));
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    // Only the first '=' divides: "TEST_SERVICE_DESCRIPTION=One\nExecStartPre=/bin/false %n" keeps
    // everything after DESCRIPTION= as the value, with its second '='.
    for (const QString &setting : settings)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    return env;
}

// What a finished program left behind. An exitCode of -1 stands for a crash or a hang, and err
// then ends with a line that says which.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks until the program has ended, so whatever it did to the unit files or the manager is done
// when this returns.
Run runService(const QStringList &args, const QStringList &settings = {})
{
    QProcess process;
    process.setProcessEnvironment(serviceEnvironment(settings));
    process.start(QStringLiteral(TEST_SERVICE), args);
    Run run;
    const bool finished = process.waitForFinished(30000);
    if (!finished) {
        // The second wait collects the killed process, so that what it wrote before can still be
        // read below.
        process.kill();
        process.waitForFinished();
    }
    // A real exit code lies in 0 to 255, so -1 cannot be mistaken for one. A program that returns
    // -1 itself shows up as 255.
    run.exitCode = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    if (!finished)
        run.err += "\n(no end within 30 s)";
    else if (process.exitStatus() != QProcess::NormalExit)
        run.err += "\n(crashed, signal " + QByteArray::number(process.exitCode()) + ")";
    return run;
}

// A test service started as systemd starts one.
class ManagedService
{
public:
    // Puts back the two variables that serviceEnvironment() takes out and passes no arguments. The
    // socket must be bound before this, or the first reports have nowhere to go; declaring it
    // first also makes it outlive the process.
    ManagedService(NotifySocket &notify, const QStringList &settings = {})
    {
        QProcessEnvironment env = serviceEnvironment(settings);
        env.insert(QStringLiteral("INVOCATION_ID"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        env.insert(QStringLiteral("NOTIFY_SOCKET"), notify.path());
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(TEST_SERVICE), QStringList());
        m_process.waitForStarted();
    }
    // A failed QCOMPARE leaves the test function early. Without this the service would live on and
    // keep its controls, which a second instance of the same name cannot take over.
    ~ManagedService()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Goes straight to the process, past the manager. Call it only while the service runs:
    // processId() is 0 afterwards, and kill() with 0 reaches the caller's own process group.
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    // The exit code once it ended, -1 while it still runs after timeoutMs.
    int finished(int timeoutMs = 10000)
    {
        // A crash gives -1 as well, so a comparison with an expected code fails in both cases.
        if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

private:
    QProcess m_process;
};

// Lets nameRules() construct a ServiceBase inside the test process and look at its name. exec() is
// not called on it, so the overrides can stay empty and argv can be null.
class NamedService : public ServiceBase
{
public:
    NamedService(const QString &name) : ServiceBase(0, nullptr, name) {}

protected:
    void start() override {}
    void createApplication(int &, char **) override {}
    int executeApplication() override { return 0; }
};

// dispatcher_data() puts the program's path in for %1. The result is compared with the whole of
// standard output, so each tab and blank counts.
const char kHelp[] =
    "\n%1 -[i|u|e|s|v|h]\n\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
    "and password\n\t-u(ninstall)\t: Uninstall the service.\n\t-e(xec)\t\t: Run as a regular application. Useful for "
    "debugging.\n\t-t(erminate)\t: Stop the service.\n\t-c(ommand) num\t: Send command code num to the "
    "service.\n\t-v(ersion)\t: Print version and status information.\n\t-h(elp)   \t: Show this help\n\tNo "
    "arguments\t: Start the service.\n";

} // namespace

class TestServiceBase : public QObject
{
    Q_OBJECT

private:
    // Its standard output is read line by line: first "ready", later the "kill" line in
    // asService(). A test that makes the manager print another line before that has to read it
    // too.
    QProcess mSystemd;

private slots:
    void initTestCase()
    {
        // The tests install, start and signal units through whichever manager answers on this bus,
        // so they stop here when none has been set up for them.
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs the harness's private bus");
        QVERIFY2(!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"), "needs the harness's runtime folder");
        // Declares two units: the test service as already running, so that other instances see it
        // as such in asService(), and telvano-console as stopped, for
        // consoleStartsTheInstalledUnit() to start.
        mSystemd.start(QStringLiteral(FAKE_SYSTEMD),
                       {QStringLiteral("--unit-dir"), unitDir(), QStringLiteral("--unit"),
                        kName + QStringLiteral(".service,active=active"), QStringLiteral("--unit"),
                        QStringLiteral("telvano-console.service,active=inactive")});
        // "ready" comes only once the bus name is taken. A program started earlier could find no
        // manager and fail for that reason alone.
        QVERIFY(mSystemd.waitForReadyRead(10000));
        QVERIFY(mSystemd.readLine().startsWith("ready"));
    }

    void cleanupTestCase()
    {
        // Asks first and kills after 5 seconds, so that a stuck manager cannot hold up the end of
        // the run.
        mSystemd.terminate();
        if (!mSystemd.waitForFinished(5000)) {
            mSystemd.kill();
            mSystemd.waitForFinished();
        }
    }

    // A name is cut to 255 characters first, and then each backslash left in it becomes a null
    // character. Each of the two steps has its own warning.
    void nameRules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("stored");
        const QString longName(300, QLatin1Char('n'));
        // 300 characters: 'a', a backslash and 298 times 'n'. The cut to 255 leaves 253 of the
        // 'n', and the second warning quotes the name as already cut, which shows the order of the
        // steps.
        const QString longWithBackslash = QStringLiteral("a\\") + QString(298, QLatin1Char('n'));
        QTest::newRow("plain") << "TelvanoService" << QStringList() << "TelvanoService";
        QTest::newRow("255 characters stay") << QString(255, QLatin1Char('n')) << QStringList()
                                             << QString(255, QLatin1Char('n'));
        QTest::newRow("300 characters") << longName
                                        << QStringList{"Service: '" + longName + "' is longer than 255 characters."}
                                        << QString(255, QLatin1Char('n'));
        QTest::newRow("backslashes") << "Telvano\\Sender\\x"
                                     << QStringList{"Service: 'Telvano\\Sender\\x' contains backslashes '\\'."}
                                     << QStringLiteral("Telvano") + QChar(0) + QStringLiteral("Sender") + QChar(0) +
                                            QStringLiteral("x");
        QTest::newRow("cut, then backslashes")
            << longWithBackslash
            << QStringList{"Service: '" + longWithBackslash + "' is longer than 255 characters.",
                           "Service: '" + longWithBackslash.left(255) + "' contains backslashes '\\'."}
            << QStringLiteral("a") + QChar(0) + QString(253, QLatin1Char('n'));
    }
    void nameRules()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, warnings);
        QFETCH(QString, stored);
        // An announced message that does not arrive fails the test, so this checks that the
        // warnings appear as well as keeping them out of the log. It has to come before the
        // constructor that emits them.
        for (const QString &warning : warnings)
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        {
            // The inner block ends the service's life before the last check, which wants
            // instance() to be null again.
            NamedService service(name);
            QCOMPARE(service.serviceName(), stored);
            QCOMPARE(ServiceBase::instance(), &service);
        }
        QCOMPARE(ServiceBase::instance(), nullptr);
    }

    // Switches whose outcome does not depend on what is installed.
    void dispatcher_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err"); // must be contained; empty: nothing at all
        const QString help = QString::fromLatin1(kHelp).arg(QStringLiteral(TEST_SERVICE));
        const QString notInstalled = QStringLiteral("The service\n\ttelvano-nothing\n\t%1\n\nis not installed and "
                                                    "not running\n\n")
                                         .arg(QStringLiteral(TEST_SERVICE));
        // The manager has no unit of this name, so these rows see a service that is not installed,
        // whatever the other tests do.
        const QStringList nothing{QStringLiteral("TEST_SERVICE_NAME=telvano-nothing")};
        QTest::newRow("-h") << QStringList{"-h"} << QStringList() << 0 << help << "";
        QTest::newRow("-help") << QStringList{"-help"} << QStringList() << 0 << help << "";
        QTest::newRow("-v") << QStringList{"-v"} << nothing << 0 << notInstalled << "";
        QTest::newRow("-version") << QStringList{"-version"} << nothing << 0 << notInstalled << "";
        // start() records itself and then ends the event loop with 7, which must come out as the
        // exit code. The output holds no "stop".
        QTest::newRow("-e runs the application") << QStringList{"-e"} << QStringList{"TEST_SERVICE_QUIT=7"} << 7
                                                 << "start\n" << "";
        QTest::newRow("-exec without an application")
            << QStringList{"-exec"} << QStringList{"TEST_SERVICE_NOAPP=1"} << 255 << ""
            << "The service could not be executed.";
        // The failure is told on standard error only; the exit code stays 0.
        QTest::newRow("-t without the service") << QStringList{"-t"} << nothing << 0 << ""
                                                << "The service could not be stopped.";
        QTest::newRow("-terminate") << QStringList{"-terminate"} << nothing << 0 << ""
                                    << "The service could not be stopped.";
        // From here to the -command row the switches have no service to reach, yet they end with 0
        // and print nothing.
        QTest::newRow("-p") << QStringList{"-p"} << nothing << 0 << "" << "";
        QTest::newRow("-pause") << QStringList{"-pause"} << nothing << 0 << "" << "";
        QTest::newRow("-r") << QStringList{"-r"} << nothing << 0 << "" << "";
        QTest::newRow("-resume") << QStringList{"-resume"} << nothing << 0 << "" << "";
        QTest::newRow("-c without a number") << QStringList{"-c"} << nothing << 0 << "" << "";
        QTest::newRow("-command 200 (out of range)") << QStringList{"-command", "200"} << nothing << 0 << "" << "";
        QTest::newRow("-u not installed") << QStringList{"-u"} << nothing << 0 << ""
                                          << "The service telvano-nothing is not installed\n";
        // The account is not the user's own, and a user unit cannot run as somebody else. The
        // second row of installAndUninstall_data() has the case that is accepted.
        QTest::newRow("-i for another account")
            << QStringList{"-i", "someoneelse", "secret"} << nothing << 255 << ""
            << "The service telvano-nothing could not be installed\n";
        // Used as a file name this would lead out of the unit folder, to escape.service one level
        // up. dispatcher() checks that no such file has appeared.
        QTest::newRow("-i with a name that is no unit name")
            << QStringList{"-i"} << QStringList{"TEST_SERVICE_NAME=../escape"} << 255 << ""
            << "The service ../escape could not be installed\n";
        QTest::newRow("no argument, not installed") << QStringList() << nothing << 252 << ""
                                                    << "The service telvano-nothing could not start\n";
        // An argument that is not a known switch gives the same result as no argument at all.
        QTest::newRow("unknown argument") << QStringList{"-x"} << nothing << 252 << ""
                                          << "The service telvano-nothing could not start\n";
        // INVOCATION_ID alone is also inherited by a shell that systemd started, so it does not
        // make the program a service. ManagedService sets NOTIFY_SOCKET too.
        QTest::newRow("a terminal inside a service is a console")
            << QStringList() << QStringList{"TEST_SERVICE_NAME=telvano-nothing", "INVOCATION_ID=0123"} << 252 << ""
            << "The service telvano-nothing could not start\n";
    }
    void dispatcher()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, settings);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const Run run = runService(args, settings);
        // -1 is a crash or a hang: what the program said then tells which.
        QVERIFY2(run.exitCode == exitCode, qPrintable(QStringLiteral("exit code %1 (expected %2), stdout: %3, stderr: %4")
                                                          .arg(run.exitCode)
                                                          .arg(exitCode)
                                                          .arg(QString::fromLatin1(run.out), QString::fromLatin1(run.err))));
        QCOMPARE(QString::fromLatin1(run.out), out);
        if (err.isEmpty())
            QCOMPARE(QString::fromLatin1(run.err), QString());
        else
            QVERIFY2(run.err.contains(err.toLatin1()), run.err.constData());
        QVERIFY(!QFile::exists(unitDir() + QStringLiteral("/../escape.service")));
    }

    // -i, -v, -u in turn on one service, as a user would.
    void installAndUninstall_data()
    {
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QStringList>("installArgs");
        QTest::addColumn<bool>("automatic");
        QTest::newRow("manual, no account") << QStringList{"TEST_SERVICE_NAME=telvano-manual"} << QStringList{"-i"}
                                            << false;
        // USER=tester makes the account given to -install the user's own. The password has a blank
        // in it and must not turn up in the unit file.
        QTest::newRow("automatic, the user's own account")
            << QStringList{"TEST_SERVICE_NAME=telvano-auto", "TEST_SERVICE_AUTO=1", "USER=tester"}
            << QStringList{"-install", "tester", "a password"} << true;
    }
    void installAndUninstall()
    {
        QFETCH(QStringList, settings);
        QFETCH(QStringList, installArgs);
        QFETCH(bool, automatic);
        // The name must be the first setting of each row: "TEST_SERVICE_NAME=telvano-auto" gives
        // telvano-auto, from which the path of the unit file follows.
        const QString name = settings.first().section(QLatin1Char('='), 1);
        const QString unitFile = unitDir() + QLatin1Char('/') + name + QStringLiteral(".service");
        const QString program = QStringLiteral(TEST_SERVICE);

        Run run = runService(installArgs, settings);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(QString::fromLatin1(run.out),
                 QStringLiteral("The service %1 has been installed under: %2\n").arg(name, program));
        QFile file(unitFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray unit = file.readAll();
        QVERIFY(unit.contains("ExecStart=\"" + program.toLocal8Bit() + "\"\n"));
        QVERIFY(unit.contains("Type=notify\n"));
        QVERIFY(unit.contains("Description=Telvano test service\n"));
        QVERIFY(!unit.contains("a password"));
        // A link in default.target.wants is what starts a user unit automatically, so it must be
        // there in the automatic row and absent in the manual one.
        QCOMPARE(QFile::exists(unitDir() + QStringLiteral("/default.target.wants/") + name +
                               QStringLiteral(".service")),
                 automatic);

        // Installing twice is no error: the exit code is 0 and only standard error tells that
        // nothing was to be done.
        run = runService({QStringLiteral("-i")}, settings);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray("The service " + name.toLatin1() + " is already installed\n"));

        // The service is known to the manager now, but nothing has started it, hence "installed
        // and not running".
        run = runService({QStringLiteral("-v")}, settings);
        QCOMPARE(QString::fromLatin1(run.out),
                 QStringLiteral("The service\n\t%1\n\t%2\n\nis installed and not running\n\n").arg(name, program));

        run = runService({QStringLiteral("-u")}, settings);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QByteArray("The service " + name.toLatin1() + " has been uninstalled.\n"));
        QVERIFY(!QFile::exists(unitFile));

        // With the unit gone the answer has to be "not installed", so the manager must have
        // noticed the removal of the file too.
        run = runService({QStringLiteral("-uninstall")}, settings);
        QCOMPARE(run.err, QByteArray("The service " + name.toLatin1() + " is not installed\n"));
    }

    // What the unit file holds comes from the program's path and description:
    // neither can add a line or a command to it, nor have the manager expand anything.
    void unitFileQuoting()
    {
        const QString folder = testenv::tmpDir() + QStringLiteral("/my 100% svc");
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/test_service");
        // QFile::copy() does not overwrite, so a copy left behind would make it fail.
        QFile::remove(program);
        QVERIFY(QFile::copy(QStringLiteral(TEST_SERVICE), program));
        // runService() always starts the program from its usual place, while here the copy in the
        // odd folder has to install itself.
        QProcess process;
        process.setProcessEnvironment(
            serviceEnvironment({QStringLiteral("TEST_SERVICE_NAME=telvano-quoted"),
                                QStringLiteral("TEST_SERVICE_DESCRIPTION=One\nExecStartPre=/bin/false %n")}));
        process.start(program, {QStringLiteral("-i")});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QFile file(unitDir() + QStringLiteral("/telvano-quoted.service"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString unit = QString::fromUtf8(file.readAll());
        // The line break has become a blank and %n has become %%n, which systemd reads as a plain
        // percent sign and an 'n'. The line breaks around the text show that it is one line of its
        // own.
        QVERIFY2(unit.contains(QStringLiteral("\nDescription=One ExecStartPre=/bin/false %%n\n")), qPrintable(unit));
        // "my 100% svc" is written as "my 100%% svc", again so that systemd gets a single percent
        // sign. The quotes hold the path together across its blanks.
        QVERIFY2(unit.contains(QStringLiteral("\nExecStart=\"") + testenv::tmpDir() +
                               QStringLiteral("/my 100%% svc/test_service\"\n")),
                 qPrintable(unit));
        QCOMPARE(unit.count(QStringLiteral("ExecStart")), 2); // ExecStart= and the text of the description
        // Only the service name decides which unit is removed, so the program in its usual place
        // can uninstall what the copy installed.
        QCOMPARE(runService({QStringLiteral("-u")}, {QStringLiteral("TEST_SERVICE_NAME=telvano-quoted")}).exitCode, 0);
    }

    // Installed from folders with odd names: systemd's own checker takes the unit and
    // names this very program as the one it would run; a path no unit can name is refused.
    void unitNamesTheProgram_data()
    {
        QTest::addColumn<QByteArray>("folder"); // the folder's name as the file system holds it
        QTest::addColumn<bool>("installable");
        QTest::newRow("blank and percent") << QByteArray("my 100% svc") << true;
        QTest::newRow("dollar") << QByteArray("a$HOME$b") << true;
        QTest::newRow("braces") << QByteArray("x${HOME}y") << true;
        QTest::newRow("semicolon") << QByteArray("one;two") << true;
        // Each accented letter is two bytes in UTF-8. In the last row it is the single byte e9,
        // which is not valid UTF-8.
        QTest::newRow("not ASCII") << QStringLiteral("Programme \u00e9t\u00e9").toUtf8() << true;
        QTest::newRow("quote") << QByteArray("say \"hi\"") << false;
        QTest::newRow("apostrophe") << QByteArray("it's") << false;
        QTest::newRow("backslash") << QByteArray("a\\b") << false;
        QTest::newRow("tab") << QByteArray("a\tb") << false;
        QTest::newRow("line break") << QByteArray("a\nb") << false;
        QTest::newRow("not UTF-8") << QByteArray("Programme \xe9t\xe9") << false;
    }
    void unitNamesTheProgram()
    {
        QFETCH(QByteArray, folder);
        QFETCH(bool, installable);
        const QString name = QStringLiteral("telvano-paths");
        const QString paths = testenv::tmpDir() + QStringLiteral("/paths");
        QVERIFY(QDir().mkpath(paths));
        // Made through the bytes themselves: a name that is not UTF-8 has no QString.
        const QByteArray directory = QFile::encodeName(paths) + '/' + folder;
        // A folder that is already there is as good as a new one.
        QVERIFY(::mkdir(directory.constData(), 0755) == 0 || errno == EEXIST);
        const QByteArray programBytes = directory + "/test_service";
        QFile original(QStringLiteral(TEST_SERVICE));
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray image = original.readAll();
        const int out = ::open(programBytes.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        QVERIFY(out >= 0);
        // One write() has to take the whole program; a short one counts as a failure. The file is
        // closed before the check and before the start, because Linux does not execute a file that
        // is open for writing.
        const bool copied = ::write(out, image.constData(), size_t(image.size())) == image.size();
        ::close(out);
        QVERIFY(copied);
        const QString program = QFile::decodeName(programBytes);
        // Started through a link, so that the program finds its own path on its own.
        const QString launcher = paths + QStringLiteral("/launch");
        // symlink() fails on an existing name, and each row before this one has left its link
        // here.
        QFile::remove(launcher);
        QVERIFY(::symlink(programBytes.constData(), QFile::encodeName(launcher).constData()) == 0);
        // Nothing left by an earlier row that failed half way.
        runService({QStringLiteral("-u")}, {QStringLiteral("TEST_SERVICE_NAME=") + name});
        QProcess process;
        process.setProcessEnvironment(serviceEnvironment({QStringLiteral("TEST_SERVICE_NAME=") + name}));
        process.start(launcher, {QStringLiteral("-i")});
        QVERIFY(process.waitForFinished(30000));
        const QString unitFile = unitDir() + QLatin1Char('/') + name + QStringLiteral(".service");
        const QByteArray err = process.readAllStandardError();
        if (!installable) {
            // A refusal has to give the reason and the result, and must not leave a unit file
            // behind.
            QCOMPARE(process.exitCode(), 255);
            QVERIFY2(err.contains("a unit file cannot name"), err.constData());
            QVERIFY2(err.contains("The service telvano-paths could not be installed\n"), err.constData());
            QVERIFY(!QFile::exists(unitFile));
            return;
        }
        QVERIFY2(process.exitCode() == 0, err.constData());
        // Runs the checker on the installed file and collects what it says. It is used twice, once
        // with the program executable and once without.
        const auto verify = [&unitFile](QByteArray *said) {
            return testenv::runProgram(QStringLiteral("systemd-analyze"),
                                       {QStringLiteral("verify"), QStringLiteral("--user"), QStringLiteral("--man=no"),
                                        unitFile},
                                       said);
        };
        QByteArray said;
        const int accepted = verify(&said);
        // Without the right to run it, the checker names the file the unit would start.
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner));
        QByteArray named;
        const int refused = verify(&named);
        // Uninstalls before the results of the checker are judged, so that a failed comparison
        // does not leave the unit to the next row.
        QCOMPARE(runService({QStringLiteral("-u")}, {QStringLiteral("TEST_SERVICE_NAME=") + name}).exitCode, 0);
        QVERIFY2(accepted == 0 && said.isEmpty(), said.constData());
        QVERIFY(refused != 0);
        // The path must appear byte for byte as it was made. In the dollar row that is a$HOME$b,
        // which shows that the checker expanded nothing in it.
        QVERIFY2(named.contains("Command " + programBytes + " is not executable"), named.constData());
    }

    // Without arguments, and not started by systemd, the program asks the manager to start its
    // unit and ends with 0.
    void consoleStartsTheInstalledUnit()
    {
        ServiceController unit(QStringLiteral("telvano-console"), &platform::userServiceManager());
        // Makes sure the start below is what changes the state. The unit stays active afterwards,
        // as nothing here stops it.
        QVERIFY(!unit.isRunning());
        const Run run = runService({}, {QStringLiteral("TEST_SERVICE_NAME=telvano-console")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray());
        QVERIFY(unit.isRunning());
    }

    void asService()
    {
        NotifySocket notify;
        // With flags 1 the service accepts pause and continue; the rows with flags 0 in
        // acceptedControls_data() show the opposite.
        ManagedService service(notify, {QStringLiteral("TEST_SERVICE_FLAGS=1")});
        QCOMPARE(notify.until(kRunning), (QStringList{kStarting, "TEST=start", kRunning}));
        // The running state is reported twice at the start. The second report has to be read here,
        // or the next until() would find it ahead of the reply to the signal.
        QCOMPARE(notify.until(kRunning), QStringList{kRunning});

        // Pause and continue: no pending state is reported, only the result.
        service.signal(SIGUSR1);
        QCOMPARE(notify.until(kPaused), (QStringList{"TEST=pause", kPaused}));
        service.signal(SIGUSR2);
        QCOMPARE(notify.until(kRunning), (QStringList{"TEST=resume", kRunning}));

        // Custom code 130 reaches processCommand(2), from the dispatcher of another
        // instance and from the controller; each returns once it was handled.
        const Run command = runService({QStringLiteral("-c"), QStringLiteral("2")});
        QCOMPARE(command.exitCode, 0);
        QCOMPARE(notify.until(kRunning), (QStringList{"TEST=command 2", kRunning}));
        // Names the same unit as the running service, so the command goes to it without another
        // program in between.
        ServiceController controller(kName, &platform::userServiceManager());
        QVERIFY(controller.sendCommand(127));
        // sendCommand() returns after the command was handled, so the reports are already under
        // way and a short wait is enough.
        QCOMPARE(notify.until(kRunning, 2000), (QStringList{"TEST=command 127", kRunning}));

        QCOMPARE(QString::fromLatin1(runService({QStringLiteral("-v")}).out),
                 QStringLiteral("The service\n\t%1\n\t%2\n\nis installed and running\n\n")
                     .arg(kName, QStringLiteral(TEST_SERVICE)));

        // -p goes to the listening service as SIGUSR1 through the manager.
        QCOMPARE(runService({QStringLiteral("-p")}).exitCode, 0);
        QVERIFY(mSystemd.waitForReadyRead(5000));
        QCOMPARE(mSystemd.readLine(), QByteArray("kill telvano-test-service.service main 10\n"));

        // A second instance cannot take over the controls of the running one.
        NotifySocket other;
        ManagedService second(other);
        QCOMPARE(second.finished(), 252);

        service.signal(SIGTERM);
        const QStringList stopping = notify.until(kStopped);
        // The stopping state may be reported more than once before the end, so only the first two
        // reports and the last one are fixed.
        QVERIFY2(stopping.size() >= 3, qPrintable(stopping.join(QLatin1Char('|'))));
        QCOMPARE(stopping.mid(0, 2), (QStringList{kStopping, "TEST=stop"}));
        QCOMPARE(stopping.last(), kStopped);
        QCOMPARE(service.finished(), 0);
    }

    // Controls the flags do not accept never reach the service; a probe with a
    // custom code shows it still runs and heard nothing else.
    void acceptedControls_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("pause not accepted") << 0 << SIGUSR1 << QStringList{"TEST=command 9"};
        QTest::newRow("continue not accepted") << 0 << SIGUSR2 << QStringList{"TEST=command 9"};
        QTest::newRow("stop not accepted") << int(ServiceBase::CannotBeStopped) << SIGTERM
                                           << QStringList{"TEST=command 9"};
        // With both flags SIGTERM counts as a shutdown and the service does stop. Unlike in
        // asService(), no stopping status is expected ahead of "TEST=stop".
        QTest::newRow("stop on shutdown only")
            << int(ServiceBase::CannotBeStopped | ServiceBase::NeedsStopOnShutdown) << SIGTERM
            << QStringList{"TEST=stop"};
    }
    void acceptedControls()
    {
        QFETCH(int, flags);
        QFETCH(int, signal);
        QFETCH(QStringList, reports);
        NotifySocket notify;
        ManagedService service(notify, {QStringLiteral("TEST_SERVICE_FLAGS=%1").arg(flags)});
        QCOMPARE(notify.until(kRunning), (QStringList{kStarting, "TEST=start", kRunning}));
        QCOMPARE(notify.until(kRunning), QStringList{kRunning});
        service.signal(signal);
        // Sent after the signal, so a control accepted by mistake would show up as a report before
        // "TEST=command 9". In the last row the service is already stopping and the command is not
        // expected to be heard.
        const Run probe = runService({QStringLiteral("-c"), QStringLiteral("9")});
        QCOMPARE(probe.exitCode, 0);
        const QStringList got = notify.until(reports.last());
        QCOMPARE(got, reports);
        // In the other rows the service still runs here, and the destructor of ManagedService ends
        // it.
        if (reports.last() == QLatin1String("TEST=stop")) {
            QVERIFY(notify.until(kStopped).contains(kStopped));
            QCOMPARE(service.finished(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestServiceBase)
#include "tst_servicebase.moc"
