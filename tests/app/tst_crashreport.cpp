// The crash report's parts without crashing: the exception summary for each kind of
// fault, the file-name time, the call stack with failing symbol lookups, the report
// text, two crashes in one second, and how the upload reads the server's answers.
#include "app/crashhandler.h"
#include "app/crashinfor.h"
#include "platform/fake/fake_stackwalk.h"
#include "platform/fileversion.h"
#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>

namespace {

platform::CrashContext context(int signal, int code, std::uintptr_t fault, std::uintptr_t pc, std::uintptr_t sp)
{
    platform::CrashContext c;
    c.signal = signal;
    c.code = code;
    c.faultAddress = fault;
    c.pc = pc;
    c.sp = sp;
    return c;
}

QStringList debugLines;
void collectDebug(QtMsgType, const QMessageLogContext &, const QString &message)
{
    debugLines << message;
}

} // namespace

class TestCrashReport : public QObject
{
    Q_OBJECT

private slots:
    void crashRecord_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("code");
        QTest::addColumn<quint64>("fault");
        QTest::addColumn<quint64>("pc");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("address");
        const quint64 sp = 0x7ffd00100000;
        QTest::newRow("null pointer") << SIGSEGV << int(SEGV_MAPERR) << quint64(0) << quint64(0x1234) << "C0000005"
                                      << "00001234";
        QTest::newRow("wild pointer") << SIGSEGV << int(SEGV_ACCERR) << quint64(0xdead0000) << quint64(0x401000)
                                      << "C0000005" << "00401000";
        QTest::newRow("guard page below the stack") << SIGSEGV << int(SEGV_MAPERR) << quint64(sp - 8)
                                                    << quint64(0x55d1a9a44c05) << "C00000FD" << "55D1A9A44C05";
        QTest::newRow("abort") << SIGABRT << 0 << quint64(0) << quint64(0x7fc0cdca8eec) << "40000015"
                               << "7FC0CDCA8EEC";
        QTest::newRow("integer divide") << SIGFPE << int(FPE_INTDIV) << quint64(0) << quint64(0x10) << "C0000094"
                                        << "00000010";
        QTest::newRow("illegal instruction") << SIGILL << int(ILL_ILLOPC) << quint64(0) << quint64(0x10) << "C000001D"
                                             << "00000010";
        QTest::newRow("bus error") << SIGBUS << int(BUS_ADRERR) << quint64(0) << quint64(0x10) << "C0000006"
                                   << "00000010";
    }

    void crashRecord()
    {
        QFETCH(int, signal);
        QFETCH(int, code);
        QFETCH(quint64, fault);
        QFETCH(quint64, pc);
        QFETCH(QString, errorCode);
        QFETCH(QString, address);
        const CrashRecordInfo record = getCrashRecord(context(signal, code, fault, pc, 0x7ffd00100000));
        QCOMPARE(QString::fromLatin1(record.errorCode), errorCode);
        QCOMPARE(QString::fromLatin1(record.address), address);
        QCOMPARE(QString::fromLatin1(record.flags), QStringLiteral("00000000"));
    }

    void crashTime_data()
    {
        QTest::addColumn<qint64>("moment");
        QTest::addColumn<int>("offset");
        QTest::newRow("epoch") << qint64(0) << 0;
        QTest::newRow("leap day") << qint64(951782400 + 3723) << 0; // 2000-02-29
        QTest::newRow("east of UTC into the next day") << qint64(1798761599) << 8 * 3600;
        QTest::newRow("west of UTC into the previous year") << qint64(1798761600) << -5 * 3600;
        QTest::newRow("2100 is no leap year") << qint64(4107542400) << 0; // 2100-03-01
    }

    void crashTime()
    {
        QFETCH(qint64, moment);
        QFETCH(int, offset);
        char text[20];
        formatCrashTime(std::time_t(moment), offset, text);
        const QString expected = QDateTime::fromSecsSinceEpoch(moment, Qt::OffsetFromUTC, offset)
                                     .toString(QStringLiteral("yyyy-MM-dd hh-mm-ss"));
        QCOMPARE(QString::fromLatin1(text), expected);
    }

    void callStackWithFailingLookups()
    {
        platform::FakeStackWalker walker;
        platform::ScopedBackend<platform::StackWalker> installed(&walker);
        walker.setFrames({0x1000, 0x2001, 0x3001, 0x4001});
        // The crash address itself; outer frames are looked up one byte before their return address.
        walker.setSymbols(0x1000, {"Foo", "Sender", "", -1});
        walker.setSymbols(0x2000, {"", "libc.so.6", "", -1});
        walker.setSymbols(0x3000, {std::string(1500, 'n'), std::string(1024, 'm'), "main.cpp", 42});
        // 0x4000: every lookup fails.

        StackFrameInfo frames[8];
        const int count = getCallStack(context(SIGSEGV, 0, 0, 0x1000, 0), frames, 8);
        QCOMPARE(count, 4);
        char text[16384];
        const CrashRecordInfo record = getCrashRecord(context(SIGSEGV, SEGV_MAPERR, 0, 0x1234, 0x7ffd00100000));
        const std::size_t length = formatCrashReport(record, frames, count, text, sizeof text);
        const QByteArray expected = "ErrorCode:C0000005\r\nAddress:00001234\r\nFlags:00000000\r\nVersion:1.0.1.805\r\n"
                                    "CallStack:\r\n"
                                    "Foo():[Sender](File:N/A@LineN/A)\r\n"
                                    "N/A():[libc.so.6](File:N/A@LineN/A)\r\n"
                                    + QByteArray(1023, 'n') + "():[" + QByteArray(1023, 'm')
                                    + "](File:main.cpp@Line42)\r\n"
                                      "N/A():[N/A](File:N/A@LineN/A)\r\n";
        QCOMPARE(QByteArray(text, int(length)), expected);
    }

    void reportIsCutToItsBuffer()
    {
        const CrashRecordInfo record = getCrashRecord(context(SIGABRT, 0, 0, 0x10, 0));
        char text[12];
        std::memset(text, 'x', sizeof text);
        QCOMPARE(formatCrashReport(record, nullptr, 0, text, sizeof text), std::size_t(11));
        QCOMPARE(QByteArray(text), QByteArray("ErrorCode:4"));
    }

    void twoCrashesInOneSecondShareTheReportFile()
    {
        platform::FakeStackWalker walker;
        platform::ScopedBackend<platform::StackWalker> installed(&walker);
        walker.setFrames({0x1000});
        walker.setSymbols(0x1000, {"Foo", "Sender", "", -1});
        QTemporaryDir state;
        QVERIFY(installCrashHandler(state.path(), true));
        std::signal(SIGSEGV, SIG_DFL);
        std::signal(SIGABRT, SIG_DFL);

        const QDir reports(state.filePath(QStringLiteral("QuorilCrashLogs")));
        for (int attempt = 0; attempt < 3; ++attempt) {
            QDir(state.path()).removeRecursively();
            const qint64 second = QDateTime::currentSecsSinceEpoch();
            writeCrashLog(context(SIGSEGV, SEGV_MAPERR, 0, 0x1000, 0));
            writeCrashLog(context(SIGABRT, 0, 0, 0x1000, 0));
            if (QDateTime::currentSecsSinceEpoch() == second)
                break;
        }
        const QStringList logs = reports.entryList({QStringLiteral("*.log")}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile log(reports.filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(text.count("CallStack:\r\n"), 2);
        QVERIFY(text.startsWith("ErrorCode:C0000005\r\n"));
        QVERIFY(text.contains("\r\nErrorCode:40000015\r\n"));
        // Each waits for its own upload.
        QCOMPARE(QDir(unsentCrashReportFolder(state.path())).entryList(QDir::Files).size(), 2);
    }

    // The report names the version the program's file carries.
    void reportVersionIsTheExecutables()
    {
        const QString program = QProcessEnvironment::systemEnvironment().value(QStringLiteral("TELVANO_BINARY_DIR"))
                                + QStringLiteral("/bin/TelvanoSender");
        QCOMPARE(platform::fileVersion(program), QString::fromLatin1(kCrashReportVersion));
    }

    void serverAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<bool>("removed");
        QTest::newRow("accepted") << 200 << "{\"status\":\"OK\"}" << " result status OK" << true;
        QTest::newRow("lower case") << 200 << "{\"status\":\"ok\"}" << " result status error" << true;
        QTest::newRow("no status") << 200 << "{\"result\":\"OK\"}" << " result status error" << true;
        QTest::newRow("not JSON") << 200 << "OK" << "" << true;
        QTest::newRow("JSON array") << 200 << "[\"OK\"]" << "" << true;
        QTest::newRow("server error") << 500 << "{\"status\":\"OK\"}" << "" << false;
    }

    void serverAnswers()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, verdict);
        QFETCH(bool, removed);

        QProcess server;
        server.start(testenv::python(),
                     {testenv::sourceDir() + QStringLiteral("/tests/app/upload_server.py"), QString::number(status), body});
        QElapsedTimer started;
        started.start();
        while (!server.canReadLine() && started.elapsed() < 10000)
            server.waitForReadyRead(100);
        const int port = server.readLine().trimmed().mid(5).toInt();
        QVERIFY(port > 0);

        // Form delimiters and the escape character inside the report must arrive as they are.
        const QByteArray report = "ErrorCode:C0000005\r\nCallStack:\r\noperator+&=%20():[a b](File:N/A@LineN/A)\r\n";
        QTemporaryDir unsent;
        QFile file(unsent.filePath(QStringLiteral("crash-1.log")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(report);
        file.close();

        CrashInfor infor(QStringLiteral("http://127.0.0.1:%1/log.php").arg(port));
        QSignalSpy finished(&infor, &CrashInfor::uploadsFinished);
        debugLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectDebug);
        infor.uploadUnsentReports(unsent.path());
        const bool done = finished.wait(10000);
        qInstallMessageHandler(previous);
        QVERIFY(done);

        QVERIFY(debugLines.contains(QStringLiteral("sendCrashMessage_Finish")));
        QCOMPARE(debugLines.filter(QStringLiteral("result status")),
                 verdict.isEmpty() ? QStringList() : QStringList{verdict});
        QCOMPARE(!file.exists(), removed);

        QElapsedTimer waited;
        waited.start();
        while (!server.canReadLine() && waited.elapsed() < 5000)
            server.waitForReadyRead(100);
        const QByteArray line = server.readLine();
        const QJsonArray fields = QJsonDocument::fromJson(line).object().value(QStringLiteral("fields")).toArray();
        QVERIFY2(fields.size() == 6, line.constData());
        QCOMPARE(fields[5].toArray()[0].toString(), QStringLiteral("log_message"));
        QCOMPARE(fields[5].toArray()[1].toString(), QString::fromLatin1(report));
        server.kill();
        server.waitForFinished();
    }

    void noAddressNoUpload()
    {
        QTemporaryDir unsent;
        QFile file(unsent.filePath(QStringLiteral("crash-1.log")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("ErrorCode:C0000005\r\n");
        file.close();
        CrashInfor infor{QString()};
        QSignalSpy finished(&infor, &CrashInfor::uploadsFinished);
        infor.uploadUnsentReports(unsent.path());
        QVERIFY(!finished.wait(300));
        QVERIFY(file.exists());
        // A build names no server unless it is configured with one.
        if (QByteArray(TELVANO_CRASH_LOG_SERVER).isEmpty())
            QCOMPARE(CrashInfor::defaultUploadUrl(), QString());
    }
};

QTEST_GUILESS_MAIN(TestCrashReport)
#include "tst_crashreport.moc"
