// The single-instance guard between real processes: this test program, started with
// "--instance", is a SingleApplication that prints "primary" when it runs as the
// first instance, "started" for every hand-over and "message <hex>" for user data,
// and ends when its standard input closes. The test itself speaks the announcement
// on the local socket byte by byte.
#include "app/singleapplication.h"
#include "app/singleapplication_p.h"
#include "platform/fake/fake_sharedmemory.h"
#include "platform/sharedmemory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSharedMemory>
#include <QSocketNotifier>
#include <QtTest>

#include "testenv.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int runInstance(int argc, char **argv)
{
    platform::FakeSharedMemory unusable;
    const bool withoutBlock = argc > 2 && std::strcmp(argv[2], "--no-shared-memory") == 0;
    platform::ScopedBackend<platform::SharedMemory> installed(withoutBlock ? &unusable : nullptr);
    SingleApplication app(argc, argv, false, SingleApplication::User, 100);
    std::printf("primary\n");
    std::fflush(stdout);
    QObject::connect(&app, &SingleApplication::instanceStarted, [] {
        std::printf("started\n");
        std::fflush(stdout);
    });
    QObject::connect(&app, &SingleApplication::receivedMessage, [](quint32, const QByteArray &message) {
        std::printf("message %s\n", message.toHex().constData());
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}

// Another user's program that takes the names first: it makes the shared block of
// the key it is given, if any, and listens at the path, open to everybody.
int runSquatter(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString path = QString::fromLocal8Bit(argv[2]);
    QSharedMemory block(QString::fromLocal8Bit(argc > 3 ? argv[3] : ""));
    if (!block.key().isEmpty())
        block.create(8);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ::chmod(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), 0777);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!server.listen(path)) {
        std::printf("cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    QObject::connect(&server, &QLocalServer::newConnection, [] {
        std::printf("connection\n");
        std::fflush(stdout);
    });
    // Ends when its input closes, so that its block goes with it; a killed squatter's
    // block would stay in the system, under a key that a later run's may meet.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    return app.exec();
}

// How many shared blocks the system still holds that the process pid made. By their
// maker, not their owner: another run of these tests beside this one makes blocks of
// the same user.
int blocksMadeBy(qint64 pid)
{
    QFile list(QStringLiteral("/proc/sysvipc/shm"));
    if (!list.open(QIODevice::ReadOnly))
        return -1;
    list.readLine(); // the column names
    int count = 0;
    while (!list.atEnd()) {
        const QList<QByteArray> fields = list.readLine().simplified().split(' ');
        if (fields.size() > 7 && fields.at(4).toLongLong() == pid)
            ++count;
    }
    return count;
}

// The user whose start another user tries to capture.
constexpr uid_t kVictim = 65532;

QStringList asUser(uid_t user)
{
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(user), QStringLiteral("--regid=%1").arg(user),
            QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

QString serverName()
{
    return platform::sharedMemory().userScopedName(computeInstanceKey());
}

QString self()
{
    return QCoreApplication::applicationFilePath();
}

// A running instance of this program.
struct Instance
{
    QProcess process;

    void start(const QStringList &prefix = {}, const QStringList &options = {})
    {
        run(prefix, QStringList{QStringLiteral("--instance")} + options);
    }
    void run(const QStringList &prefix, const QStringList &args)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (prefix.isEmpty())
            process.start(self(), args);
        else
            process.start(prefix.first(), prefix.mid(1) + QStringList{self()} + args);
    }
    // Waits for a line of output; empty when none came in time.
    QByteArray nextLine(int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!process.canReadLine() && timer.elapsed() < timeoutMs)
            process.waitForReadyRead(int(timeoutMs - timer.elapsed()));
        return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
    }
    void end()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished();
    }
    ~Instance()
    {
        if (process.state() != QProcess::NotRunning)
            end();
    }
};

QByteArray withChecksumByte(QByteArray message, int index, char value)
{
    message[index] = value;
    return message;
}

// Makes `shared` a temporary folder that both users share, as /tmp is, and the
// environment of a program that takes it for its temporary and home folders with
// no runtime folder of its own.
bool sharedByBothUsers(const QString &shared, QProcessEnvironment *env)
{
    if (!QFile::setPermissions(testenv::tmpDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ExeGroup | QFile::ExeOther)
        || !QDir().mkpath(shared) || ::chmod(QFile::encodeName(shared).constData(), 01777) != 0)
        return false;
    *env = QProcessEnvironment::systemEnvironment();
    env->insert(QStringLiteral("TMPDIR"), shared);
    env->insert(QStringLiteral("HOME"), shared);
    env->remove(QStringLiteral("XDG_RUNTIME_DIR"));
    return true;
}

} // namespace

class TestSingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void keyIsFixed()
    {
        const QString key = computeInstanceKey();
        QCOMPARE(key.size(), 44);
        QVERIFY(key.endsWith(QLatin1Char('=')));
        QVERIFY(!key.contains(QLatin1Char('/')));
        QCOMPARE(computeInstanceKey(), key);
    }

    void checksumText_data()
    {
        QTest::addColumn<int>("checksum");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("0x1234") << 0x1234 << QByteArray("\x69\x8B");
        QTest::newRow("5") << 5 << QByteArray("\x35");
        QTest::newRow("0") << 0 << QByteArray("\x30");
        QTest::newRow("10 wraps to a letter") << 10 << QByteArray("a");
        QTest::newRow("0xAB wraps past 255") << 0xAB << QByteArray("\x02");
        QTest::newRow("0x0100 keeps the inner zero") << 0x0100 << QByteArray("\x31\x30");
        QTest::newRow("0xFFFF") << 0xFFFF << QByteArray("\x56\x56");
    }

    void checksumText()
    {
        QFETCH(int, checksum);
        QFETCH(QByteArray, text);
        QCOMPARE(::checksumText(quint16(checksum)), text);
    }

    void checksumIsX25()
    {
        // The standard check value of CRC-16/X.25.
        QCOMPARE(qChecksum("123456789", 9), quint16(0x906E));
    }

    void announcementBytes()
    {
        const QString key = QStringLiteral("0123456789012345678901234567890123456789abc=");
        const QByteArray message = announcementMessage(key, 'N', 0x01020304);
        const QByteArray head = key.toLatin1() + "N" + QByteArray("\x04\x03\x02\x01", 4);
        QVERIFY(message.startsWith(head));
        QCOMPARE(message.mid(head.size()), ::checksumText(qChecksum(head.constData(), uint(head.size()))));
        // The real key: 50 bytes below a checksum of 256, 51 from there on.
        const QByteArray real = announcementMessage(computeInstanceKey(), 'N', 0);
        const quint16 sum = qChecksum(real.constData(), 49);
        QCOMPARE(real.size(), sum < 256 ? 50 : 51);
    }

    void primaryAnswersAnnouncements_data()
    {
        const QByteArray valid = announcementMessage(computeInstanceKey(), 'N', 0);
        const QByteArray otherKey = announcementMessage(QString(44, QLatin1Char('A')), 'N', 0);
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("new instance") << QList<QByteArray>{valid} << true << false << QByteArray();
        QTest::newRow("in two pieces") << QList<QByteArray>{valid.left(20), valid.mid(20)} << true << false
                                       << QByteArray();
        QTest::newRow("with user data") << QList<QByteArray>{valid + "hello"} << true << false << QByteArray("hello");
        QTest::newRow("reconnect emits nothing")
            << QList<QByteArray>{announcementMessage(computeInstanceKey(), 'R', 3)} << false << false << QByteArray();
        QTest::newRow("secondary without its bit")
            << QList<QByteArray>{announcementMessage(computeInstanceKey(), 'S', 1)} << false << false << QByteArray();
        QTest::newRow("altered checksum")
            << QList<QByteArray>{withChecksumByte(valid, valid.size() - 1, char(valid.back() ^ 1))} << false << true
            << QByteArray();
        QTest::newRow("type X") << QList<QByteArray>{announcementMessage(computeInstanceKey(), 'X', 0)} << false
                                << true << QByteArray();
        QTest::newRow("other key") << QList<QByteArray>{otherKey} << false << true << QByteArray();
        QTest::newRow("nothing sent") << QList<QByteArray>{} << false << true << QByteArray();
        QTest::newRow("cut short") << QList<QByteArray>{valid.left(30)} << false << true << QByteArray();
    }

    void primaryAnswersAnnouncements()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, started);
        QFETCH(bool, closed);
        QFETCH(QByteArray, message);

        Instance primary;
        primary.start();
        QCOMPARE(primary.nextLine(), QByteArray("primary"));

        QLocalSocket socket;
        socket.connectToServer(serverName());
        QVERIFY(socket.waitForConnected(5000));
        for (const QByteArray &piece : pieces) {
            socket.write(piece);
            socket.flush();
            QTest::qWait(20);
        }
        // Past the primary's 100 ms wait.
        const bool wasClosed = socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(1000);
        QCOMPARE(wasClosed, closed);
        QByteArray expected;
        if (started)
            expected += "started\n";
        if (!message.isEmpty())
            expected += "message " + message.toHex() + "\n";
        QTRY_COMPARE_WITH_TIMEOUT(primary.process.bytesAvailable() >= expected.size(), true, 5000);
        QTest::qWait(100);
        QCOMPARE(primary.process.readAll(), expected);
        primary.end();
    }

    void secondStartHandsOver()
    {
        Instance primary;
        primary.start();
        QCOMPARE(primary.nextLine(), QByteArray("primary"));
        // The server and the block's key file are in this user's runtime folder, and the
        // server lets this user only; nothing of them is in the shared temporary folder.
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        const QFileInfo server(serverName());
        QCOMPARE(server.absolutePath(), runtime);
        QVERIFY(server.exists());
        QCOMPARE(server.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(QFileInfo::exists(runtime + QLatin1Char('/') + computeInstanceKey() + QStringLiteral(".shm")));
        QCOMPARE(QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList());

        Instance second;
        second.start();
        QVERIFY(second.process.waitForFinished(10000));
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY(second.process.readAll().isEmpty());
        QCOMPARE(primary.nextLine(), QByteArray("started"));

        // Once the primary ended, the next start is the primary.
        primary.end();
        QCOMPARE(primary.process.exitCode(), 0);
        Instance next;
        next.start();
        QCOMPARE(next.nextLine(), QByteArray("primary"));
        next.end();
    }

    void killedPrimaryDoesNotBlockTheNextStart()
    {
        Instance killed;
        killed.start();
        QCOMPARE(killed.nextLine(), QByteArray("primary"));
        killed.process.kill();
        killed.process.waitForFinished();

        // Its block and socket file stay behind with the primary mark set.
        Instance next;
        next.start();
        QCOMPARE(next.nextLine(), QByteArray("primary"));
        // And the new primary takes hand-overs.
        Instance second;
        second.start();
        QVERIFY(second.process.waitForFinished(10000));
        QCOMPARE(second.process.exitCode(), 0);
        QCOMPARE(next.nextLine(), QByteArray("started"));
        next.end();
    }

    void withoutSharedMemoryTheServerStillGuards()
    {
        const QStringList unusable{QStringLiteral("--no-shared-memory")};
        Instance first;
        first.start({}, unusable);
        QCOMPARE(first.nextLine(), QByteArray("primary"));
        Instance second;
        second.start({}, unusable);
        QVERIFY(second.process.waitForFinished(10000));
        QCOMPARE(second.process.exitCode(), 0);
        QCOMPARE(first.nextLine(), QByteArray("started"));
        first.end();
    }

    // Another user who takes the names first, where they would be found, gets no
    // hand-over: this user's start runs as the first instance, and its next start
    // hands over to it.
    void otherUsersCannotTakeTheName_data()
    {
        const QString victim = QString::number(kVictim);
        QTest::addColumn<QString>("runtime"); // "private", "open" (others may enter) or "" (none)
        QTest::addColumn<QString>("taken");   // where the other user listens, from the shared temporary folder
        QTest::addColumn<QString>("block");   // the shared block's key the other user makes first, if any
        QTest::newRow("the names in the shared temporary folder")
            << "private" << computeInstanceKey() + QLatin1Char('-') + victim
            << computeInstanceKey() + QLatin1Char('-') + victim;
        QTest::newRow("a runtime folder that others may enter")
            << "open" << QStringLiteral("runtime/") + computeInstanceKey() << QString();
        QTest::newRow("a fallback folder that another user made")
            << "" << QStringLiteral("TelvanoSender-%1/").arg(victim) + computeInstanceKey() << QString();
    }

    void otherUsersCannotTakeTheName()
    {
        if (geteuid() != 0)
            QSKIP("needs root to start programs as other users");
        QFETCH(QString, runtime);
        QFETCH(QString, taken);
        QFETCH(QString, block);
        static int row = 0;
        const QString shared = testenv::tmpDir() + QStringLiteral("/shared-%1").arg(++row);
        QProcessEnvironment env;
        QVERIFY(sharedByBothUsers(shared, &env));
        if (!runtime.isEmpty()) {
            const QByteArray folder = QFile::encodeName(shared + QStringLiteral("/runtime"));
            QVERIFY(::mkdir(folder.constData(), 0700) == 0);
            QVERIFY(::chown(folder.constData(), kVictim, kVictim) == 0);
            QVERIFY(::chmod(folder.constData(), runtime == QLatin1String("open") ? 0777 : 0700) == 0);
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QFile::decodeName(folder));
        }

        Instance theirs;
        theirs.process.setProcessEnvironment(env);
        theirs.run(asUser(65534), {QStringLiteral("--squat"), shared + QLatin1Char('/') + taken, block});
        QCOMPARE(theirs.nextLine(), QByteArray("listening"));

        // This user's cache folder is its own, as its home is (a short path: a local
        // socket's path has room for 107 bytes).
        const QByteArray cache = QFile::encodeName(shared + QStringLiteral("/c"));
        QVERIFY(::mkdir(cache.constData(), 0700) == 0 && ::chown(cache.constData(), kVictim, kVictim) == 0);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), QFile::decodeName(cache));
        Instance mine;
        mine.process.setProcessEnvironment(env);
        mine.start(asUser(kVictim));
        QCOMPARE(mine.nextLine(), QByteArray("primary"));
        Instance next;
        next.process.setProcessEnvironment(env);
        next.start(asUser(kVictim));
        QVERIFY(next.process.waitForFinished(10000));
        QCOMPARE(next.process.exitCode(), 0);
        QCOMPARE(next.process.readAll(), QByteArray());
        QCOMPARE(mine.nextLine(), QByteArray("started"));
        QTest::qWait(100);
        QCOMPARE(theirs.process.readAll(), QByteArray());
        mine.end();
        QCOMPARE(mine.process.exitCode(), 0);
        const qint64 squatter = theirs.process.processId();
        theirs.end();
        QCOMPARE(blocksMadeBy(squatter), 0); // the run leaves nothing in the system
    }

    void otherUsersProgramIsNotInTheWay()
    {
        if (geteuid() != 0)
            QSKIP("needs root to start a program as another user");
        const QString shared = testenv::tmpDir() + QStringLiteral("/shared");
        QProcessEnvironment env;
        QVERIFY(sharedByBothUsers(shared, &env));

        Instance mine;
        mine.process.setProcessEnvironment(env);
        mine.start();
        QCOMPARE(mine.nextLine(), QByteArray("primary"));

        Instance theirs;
        theirs.process.setProcessEnvironment(env);
        theirs.start({QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), QStringLiteral("--")});
        QCOMPARE(theirs.nextLine(), QByteArray("primary"));
        theirs.end();
        QCOMPARE(theirs.process.exitCode(), 0);
        // Nothing of theirs reached the first user's program.
        QTest::qWait(100);
        QCOMPARE(mine.process.readAll(), QByteArray());
        mine.end();
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--instance") == 0)
        return runInstance(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--squat") == 0)
        return runSquatter(argc, argv);
    QCoreApplication app(argc, argv);
    TestSingleApplication test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_singleapplication.moc"
