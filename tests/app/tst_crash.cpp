// Real crashes: a program that installs the crash handler and dies by a null
// pointer, abort or a stack overflow leaves a minidump that lldb opens on the
// crashing thread and a crash report with its lines and call stack; with an upload
// address the report waits for the next start, which posts it to a local server.
#include "app/crashhandler.h"
#include "core/identity/hardinfomanager.h"
#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString binaryDir()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("TELVANO_BINARY_DIR"));
}

QString probe()
{
    return binaryDir() + QStringLiteral("/tests/crashprobe");
}

// Runs the probe to its end; the sanitizers must leave the fatal signals to the handler.
void runProbe(QProcess &process, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:handle_segv=0:handle_sigbus=0:"
                                                              "handle_abort=0:handle_sigill=0:handle_sigfpe=0"));
    process.setProcessEnvironment(env);
    process.start(probe(), args);
    QVERIFY(process.waitForFinished(60000));
}

QDateTime stampOf(const QString &name, const QString &pattern)
{
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(name);
    if (!match.hasMatch())
        return QDateTime();
    return QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh-mm-ss"));
}

// The upload server: started, its port read; its stdout holds one JSON line per POST.
struct UploadServer
{
    QProcess process;
    int port = 0;

    bool start(int status, const QString &body)
    {
        process.start(testenv::python(),
                      {testenv::sourceDir() + QStringLiteral("/tests/app/upload_server.py"), QString::number(status), body});
        if (!process.waitForStarted())
            return false;
        QElapsedTimer waited;
        waited.start();
        while (!process.canReadLine() && waited.elapsed() < 10000)
            process.waitForReadyRead(100);
        const QByteArray line = process.readLine().trimmed();
        port = line.startsWith("port ") ? line.mid(5).toInt() : 0;
        return port > 0;
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/log.php").arg(port); }
    QList<QJsonObject> posts()
    {
        QList<QJsonObject> out;
        for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }
    ~UploadServer()
    {
        process.kill();
        process.waitForFinished();
    }
};

} // namespace

class TestCrash : public QObject
{
    Q_OBJECT

private slots:
    void crashLeavesDumpAndReport_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("stopReason");
        QTest::newRow("null pointer") << "null" << "C0000005" << "crashWithNullPointer" << "signal SIGSEGV";
        QTest::newRow("abort") << "abort" << "40000015" << "crashWithAbort" << "signal SIGABRT";
        QTest::newRow("stack overflow") << "overflow" << "C00000FD" << "crashWithStackOverflow" << "signal SIGSEGV";
    }

    void crashLeavesDumpAndReport()
    {
        QFETCH(QString, mode);
        QFETCH(QString, errorCode);
        QFETCH(QString, function);
        QFETCH(QString, stopReason);

        QTemporaryDir state;
        const QString folder = state.filePath(QStringLiteral("state/TelvanoSender"));
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        QProcess process;
        runProbe(process, {mode, folder});
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);

        // The dump, named by the local time of the crash.
        const QStringList dumps = QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
        QCOMPARE(dumps.size(), 1);
        const QDateTime dumpTime = stampOf(dumps.first(), QStringLiteral("^TelvanoSender_(.{19})\\.dmp$"));
        QVERIFY2(dumpTime.isValid(), qPrintable(dumps.first()));
        QVERIFY(dumpTime >= before.addMSecs(-before.time().msec()) && dumpTime <= after);
        QFile dump(QDir(folder).filePath(dumps.first()));
        QVERIFY(dump.open(QIODevice::ReadOnly));
        QCOMPARE(dump.read(4), QByteArray("MDMP"));

        // The report.
        const QDir reports(folder + QStringLiteral("/QuorilCrashLogs"));
        const QStringList logs = reports.entryList({QStringLiteral("*.log")}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        QVERIFY(stampOf(logs.first(), QStringLiteral("^crash-(.{19})\\.log$")).isValid());
        QFile log(reports.filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(text.endsWith("\r\n"));
        QVERIFY(!text.contains("\n\n") && text.count('\n') == text.count("\r\n"));
        QList<QByteArray> lines = text.split('\n');
        lines.removeLast();
        QVERIFY(lines.size() > 5);
        QCOMPARE(lines[0], "ErrorCode:" + errorCode.toLatin1() + '\r');
        QVERIFY2(QRegularExpression(QStringLiteral("^Address:[0-9A-F]{8,16}\r$")).match(QString::fromLatin1(lines[1])).hasMatch(),
                 lines[1].constData());
        QCOMPARE(lines[2], QByteArray("Flags:00000000\r"));
        QCOMPARE(lines[3], QByteArray("Version:1.0.1.805\r"));
        QCOMPARE(lines[4], QByteArray("CallStack:\r"));
        // The crashing function is the first frame of ours; abort's own frames come before it.
        const QByteArray frame = function.toLatin1() + "():[crashprobe](File:N/A@LineN/A)\r";
        const int at = lines.indexOf(frame);
        QVERIFY2(at >= 5, text.constData());
        if (mode != QLatin1String("abort"))
            QCOMPARE(at, 5);
        for (int i = 5; i < lines.size(); ++i)
            QVERIFY2(QRegularExpression(QStringLiteral("^.+\\(\\):\\[.+\\]\\(File:.+@Line.+\\)\r$"))
                         .match(QString::fromUtf8(lines[i])).hasMatch(),
                     lines[i].constData());
        // Without an upload address nothing waits for an upload.
        QVERIFY(!QDir(unsentCrashReportFolder(folder)).exists());

        // lldb opens the dump and stops on the crashed thread in the crashing function.
        QProcess lldb;
        lldb.setProcessChannelMode(QProcess::MergedChannels);
        lldb.setStandardInputFile(QProcess::nullDevice());
        lldb.start(QStringLiteral("lldb"), {"--batch", "--no-lldbinit", "-c", dump.fileName(), probe(), "-o",
                                            "thread list", "-o", "bt 8"});
        QVERIFY2(lldb.waitForFinished(60000), "lldb did not finish");
        const QByteArray shown = lldb.readAll();
        QVERIFY2(QRegularExpression(QStringLiteral("\\* thread #1: tid = \\d+, 0x[0-9a-f]+ .*stop reason = ") + stopReason)
                     .match(QString::fromUtf8(shown)).hasMatch(),
                 shown.constData());
        QVERIFY2(QRegularExpression(QStringLiteral("frame #\\d: 0x[0-9a-f]+ crashprobe`(::)?") + function)
                     .match(QString::fromUtf8(shown)).hasMatch(),
                 shown.constData());
    }

    void reportIsUploadedAtTheNextStart()
    {
        UploadServer server;
        QVERIFY(server.start(200, QStringLiteral("{\"status\":\"OK\"}")));
        QTemporaryDir state;
        const QString folder = state.filePath(QStringLiteral("TelvanoSender"));
        QProcess process;
        runProbe(process, {QStringLiteral("null"), folder, server.url()});
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        // The crash itself sends nothing.
        QTest::qWait(200);
        QVERIFY(server.posts().isEmpty());

        const QDir unsent(unsentCrashReportFolder(folder));
        QCOMPARE(unsent.entryList(QDir::Files).size(), 1);
        QFile report(QDir(folder + QStringLiteral("/QuorilCrashLogs")).filePath(
            QDir(folder + QStringLiteral("/QuorilCrashLogs")).entryList({QStringLiteral("*.log")}, QDir::Files).value(0)));
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString reportText = QString::fromUtf8(report.readAll());

        QProcess upload;
        runProbe(upload, {QStringLiteral("upload"), folder, server.url()});
        QCOMPARE(upload.exitStatus(), QProcess::NormalExit);
        QCOMPARE(upload.exitCode(), 0);
        QVERIFY(upload.readAllStandardError().contains(" result status OK"));

        QElapsedTimer waited;
        waited.start();
        while (!server.process.canReadLine() && waited.elapsed() < 5000)
            server.process.waitForReadyRead(100);
        const QList<QJsonObject> posts = server.posts();
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts[0].value("path").toString(), QStringLiteral("/log.php"));
        QCOMPARE(posts[0].value("content_type").toString(), QStringLiteral("application/x-www-form-urlencoded"));
        HardInfoManager identity;
        const QStringList expected[] = {
            {"tv_mac_address", identity.getMacAddress()}, {"tv_ip_address", identity.getIpAddress()},
            {"tv_device_name", QHostInfo::localHostName()}, {"tv_check_table", "1"},
            {"log_code", "101"}, {"log_message", reportText}};
        const QJsonArray fields = posts[0].value("fields").toArray();
        QCOMPARE(fields.size(), 6);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(fields[i].toArray()[0].toString(), expected[i][0]);
            QCOMPARE(fields[i].toArray()[1].toString(), expected[i][1]);
        }
        // Sent once: the waiting copy is gone, the report itself stays.
        QVERIFY(unsent.entryList(QDir::Files).isEmpty());
        QVERIFY(report.exists());
    }

    void reportThatFailedToGoOutWaits()
    {
        // Nobody listens on this port: the post fails and the report stays for the next start.
        UploadServer server;
        QVERIFY(server.start(200, QStringLiteral("{}")));
        const QString url = server.url();
        server.process.kill();
        server.process.waitForFinished();

        QTemporaryDir state;
        const QString folder = state.filePath(QStringLiteral("TelvanoSender"));
        QProcess process;
        runProbe(process, {QStringLiteral("null"), folder, url});
        QProcess upload;
        runProbe(upload, {QStringLiteral("upload"), folder, url});
        QCOMPARE(upload.exitCode(), 0);
        const QByteArray err = upload.readAllStandardError();
        QVERIFY(err.contains("sendCrashMessage_Finish"));
        QVERIFY(!err.contains("result status"));
        QCOMPARE(QDir(unsentCrashReportFolder(folder)).entryList(QDir::Files).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCrash)
#include "tst_crash.moc"
