// Real crashes: a program that installs the crash handler and dies by a null
// pointer, abort or a stack overflow leaves a minidump that lldb opens on the
// crashing thread and a crash report with its lines and call stack, whose names,
// files and lines the next start looks up; with an upload address the next start
// then posts the report to a local server.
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

// The line of the probe's source that carries the marker "crash: <mode>".
int markedLine(const QString &mode)
{
    QFile source(testenv::sourceDir() + QStringLiteral("/tests/app/crashprobe.cpp"));
    if (!source.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray marker = "// crash: " + mode.toLatin1();
    const QList<QByteArray> lines = source.readAll().split('\n');
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].trimmed().endsWith(marker))
            return i + 1;
    return -1;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The one report in the folder, named by the local time of the crash.
QString onlyReport(const QDir &reports)
{
    const QStringList logs = reports.entryList({QStringLiteral("*.log")}, QDir::Files);
    return logs.size() == 1 ? reports.filePath(logs.first()) : QString();
}

// Runs the probe to its end; the sanitizers must leave the fatal signals to the handler.
void runProbe(QProcess &process, const QStringList &args, const QString &program = probe())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:handle_segv=0:handle_sigbus=0:"
                                                              "handle_abort=0:handle_sigill=0:handle_sigfpe=0"));
    process.setProcessEnvironment(env);
    process.start(program, args);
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
        QTest::addColumn<QString>("crashName"); // as the loader knows it
        QTest::addColumn<QString>("function");  // as the finished report names it
        QTest::addColumn<bool>("exactLine");    // the frame's line is the marked one
        QTest::addColumn<QString>("stopReason");
        QTest::newRow("null pointer") << "null" << "C0000005" << "crashWithNullPointer" << "crashWithNullPointer"
                                      << true << "signal SIGSEGV";
        QTest::newRow("null pointer in C++") << "member" << "C0000005" << "_ZN5probe5Fault5storeEPVi"
                                             << "probe::Fault::store" << true << "signal SIGSEGV";
        QTest::newRow("abort") << "abort" << "40000015" << "crashWithAbort" << "crashWithAbort" << true
                               << "signal SIGABRT";
        // Where in the function the stack runs out depends on the compiler.
        QTest::newRow("stack overflow") << "overflow" << "C00000FD" << "crashWithStackOverflow"
                                        << "crashWithStackOverflow" << false << "signal SIGSEGV";
    }

    void crashLeavesDumpAndReport()
    {
        QFETCH(QString, mode);
        QFETCH(QString, errorCode);
        QFETCH(QString, crashName);
        QFETCH(QString, function);
        QFETCH(bool, exactLine);
        QFETCH(QString, stopReason);

        QTemporaryDir state;
        const QString folder = state.filePath(QStringLiteral("state/TelvanoSender"));
        const QDir reports(state.filePath(QStringLiteral("Documents/QuorilCrashLogs")));
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        QProcess process;
        runProbe(process, {mode, folder, reports.path()});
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

        // The report, as the crash writes it: the names the loader knows, no files or lines.
        const QString report = onlyReport(reports);
        QVERIFY2(!report.isEmpty(), qPrintable(reports.entryList().join(' ')));
        QVERIFY(stampOf(QFileInfo(report).fileName(), QStringLiteral("^crash-(.{19})\\.log$")).isValid());
        QByteArray text = readAll(report);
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
        const QByteArray frame = crashName.toLatin1() + "():[crashprobe](File:N/A@LineN/A)\r";
        const int at = lines.indexOf(frame);
        QVERIFY2(at >= 5, text.constData());
        if (mode != QLatin1String("abort"))
            QCOMPARE(at, 5);
        const QRegularExpression frameLine(QStringLiteral("^.+\\(\\):\\[.+\\]\\(File:.+@Line.+\\)\r$"));
        for (int i = 5; i < lines.size(); ++i)
            QVERIFY2(frameLine.match(QString::fromUtf8(lines[i])).hasMatch(), lines[i].constData());
        // Nothing of the report in the state folder but its record for the next start.
        QVERIFY(!QDir(folder).exists(QStringLiteral("QuorilCrashLogs")));
        QCOMPARE(QDir(crashRecordFolder(folder)).entryList(QDir::Files).size(), 1);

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
        const QString shownFrame =
            QStringLiteral("frame #\\d: 0x[0-9a-f]+ crashprobe`(::)?") + QRegularExpression::escape(function);
        QVERIFY2(QRegularExpression(shownFrame).match(QString::fromUtf8(shown)).hasMatch(), shown.constData());

        // The next start: the same frame by its readable name, with its file and line.
        QProcess next;
        runProbe(next, {QStringLiteral("restart"), folder});
        QCOMPARE(next.exitCode(), 0);
        const QByteArray finished = readAll(report);
        QList<QByteArray> finishedLines = finished.split('\n');
        finishedLines.removeLast();
        QCOMPARE(finishedLines.size(), lines.size());
        QCOMPARE(finishedLines.mid(0, 5), lines.mid(0, 5));
        const QString source = testenv::debugSourcePath(QStringLiteral("tests/app/crashprobe.cpp"));
        const QString located = QString::fromUtf8(finishedLines[at]);
        const QString expected = function + QStringLiteral("():[crashprobe](File:") + source + QStringLiteral("@Line");
        QVERIFY2(located.startsWith(expected), qPrintable(located));
        if (exactLine)
            QCOMPARE(located, expected + QString::number(markedLine(mode)) + QStringLiteral(")\r"));
        for (int i = 5; i < finishedLines.size(); ++i) {
            QVERIFY2(frameLine.match(QString::fromUtf8(finishedLines[i])).hasMatch(), finishedLines[i].constData());
            QVERIFY2(!finishedLines[i].startsWith("_Z"), finishedLines[i].constData());
        }
        // Done once: the record is gone; without an upload address nothing waits to be sent.
        QVERIFY(QDir(crashRecordFolder(folder)).entryList(QDir::Files).isEmpty());
        QVERIFY(!QDir(unsentCrashReportFolder(folder)).exists());
        QProcess again;
        runProbe(again, {QStringLiteral("restart"), folder});
        QCOMPARE(readAll(report), finished);
    }

    // A probe whose file lost its debug information, or was replaced by another build,
    // after the crash: the report keeps readable names and says it knows no file or line.
    void finishedWithoutDebugInformation_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("command"); // run on the copy of the probe after the crash
        QTest::newRow("debug information stripped") << "strip" << QStringList{"objcopy", "--strip-debug"};
        QTest::newRow("replaced by another build")
            << "replace" << QStringList{"objcopy", "--remove-section=.note.gnu.build-id"};
    }

    void finishedWithoutDebugInformation()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, command);
        QTemporaryDir state;
        const QString folder = state.filePath(QStringLiteral("TelvanoSender"));
        const QDir reports(state.filePath(QStringLiteral("reports")));
        const QString copy = state.filePath(QStringLiteral("crashprobe"));
        QVERIFY(QFile::copy(probe(), copy));
        // Stripped before the crash, or changed only afterwards.
        if (change == QLatin1String("strip"))
            QCOMPARE(testenv::runProgram(command.first(), command.mid(1) + QStringList{copy}), 0);
        QProcess process;
        runProbe(process, {QStringLiteral("member"), folder, reports.path()}, copy);
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        if (change == QLatin1String("replace"))
            QCOMPARE(testenv::runProgram(command.first(), command.mid(1) + QStringList{copy}), 0);

        QProcess next;
        runProbe(next, {QStringLiteral("restart"), folder});
        const QByteArray text = readAll(onlyReport(reports));
        QVERIFY2(text.contains("\r\nCallStack:\r\nprobe::Fault::store():[crashprobe](File:N/A@LineN/A)\r\n"
                               "main():[crashprobe](File:N/A@LineN/A)\r\n"),
                 text.constData());
    }

    void reportIsUploadedAtTheNextStart()
    {
        UploadServer server;
        QVERIFY(server.start(200, QStringLiteral("{\"status\":\"OK\"}")));
        QTemporaryDir state;
        const QString folder = state.filePath(QStringLiteral("TelvanoSender"));
        const QDir reports(state.filePath(QStringLiteral("reports")));
        QProcess process;
        runProbe(process, {QStringLiteral("null"), folder, reports.path()});
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        // The crash itself sends nothing.
        QTest::qWait(200);
        QVERIFY(server.posts().isEmpty());

        QProcess upload;
        runProbe(upload, {QStringLiteral("restart"), folder, server.url()});
        QCOMPARE(upload.exitStatus(), QProcess::NormalExit);
        QCOMPARE(upload.exitCode(), 0);
        QVERIFY(upload.readAllStandardError().contains(" result status OK"));
        // What goes out is the finished report, as the report file now holds it.
        const QString report = onlyReport(reports);
        const QString reportText = QString::fromUtf8(readAll(report));
        QVERIFY2(reportText.contains(QStringLiteral("crashWithNullPointer():[crashprobe](File:")
                                            + testenv::debugSourcePath(QStringLiteral("tests/app/crashprobe.cpp"))),
                 qPrintable(reportText));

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
        QVERIFY(QDir(unsentCrashReportFolder(folder)).entryList(QDir::Files).isEmpty());
        QVERIFY(QFile::exists(report));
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
        runProbe(process, {QStringLiteral("null"), folder, state.filePath(QStringLiteral("reports"))});
        QProcess upload;
        runProbe(upload, {QStringLiteral("restart"), folder, url});
        QCOMPARE(upload.exitCode(), 0);
        const QByteArray err = upload.readAllStandardError();
        QVERIFY(err.contains("sendCrashMessage_Finish"));
        QVERIFY(!err.contains("result status"));
        QCOMPARE(QDir(unsentCrashReportFolder(folder)).entryList(QDir::Files).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCrash)
#include "tst_crash.moc"
