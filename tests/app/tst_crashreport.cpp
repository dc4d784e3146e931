// The crash report's parts without crashing: the exception summary for each kind of
// fault, the file-name time, the call stack with failing symbol lookups, the report
// text, two crashes in one second, and how the upload reads the server's answers.
#include "app/crashhandler.h"
#include "app/crashinfor.h"
#include "app/crashreports.h"
#include "platform/fake/fake_stackwalk.h"
#include "platform/fileversion.h"
#include "platform/symbolizer.h"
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

// Builds a fault by hand, so a test can feed the crash code without raising a signal. The last
// three parameters share one type, so swapped arguments still compile: the order is fault address,
// program counter, stack pointer.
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

// Filled by collectDebug and read by serverAnswers. It sits at namespace scope because a Qt
// message handler is a plain function pointer and cannot carry a capture.
QStringList debugLines;

// The file name that located lookups must report. The literal has to follow this source if it is
// moved or renamed.
QString thisSource()
{
    return testenv::debugSourcePath(QStringLiteral("tests/app/tst_crashreport.cpp"));
}

} // namespace

// The entry symbol of the C runtime's start file. Declared as an array, its name yields the
// address without a call.
extern "C" char _start[];

// Code whose addresses the lookups are tested on: each returns the address of its own
// call to callerAddress (the return address less one, as in a crashed stack) and its line.
namespace probe {
// The two values belong together only if they come from one source line, so the probes take
// callerAddress() and __LINE__ in a single expression. Splitting that expression over lines would
// make the expected line wrong.
struct Here
{
    std::uintptr_t pc;
    int line;
};
// Must stay out of line: inlined, it would read the return address of the probe's own caller. The
// subtracted byte lands inside the call instruction, since the return address itself may already
// belong to the next source line.
__attribute__((noinline)) std::uintptr_t callerAddress()
{
    return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
}
struct Widget
{
    // Being const and taking an int gives the mangled name qualifiers and an argument list, which
    // the readable name has to drop: the tests expect plain probe::Widget::method.
    __attribute__((noinline)) Here method(int) const { return {callerAddress(), __LINE__}; }
};
__attribute__((noinline)) Here inLambda()
{
    // The unused int shows up in the expected name as {lambda(int)#1}. Another lambda of the same
    // signature placed ahead of this one in the function would change that number.
    return [](int) __attribute__((noinline)) { return Here{callerAddress(), __LINE__}; }(0);
}
// The mangled name of a function template includes its return type, so the expected text for
// twice(2) begins with probe::Here and ends with the deduced <int>.
template <typename T>
__attribute__((noinline)) Here twice(T)
{
    return {callerAddress(), __LINE__};
}
} // namespace probe

// C linkage leaves the symbol unmangled, which covers the lookup path where there is nothing to
// demangle.
extern "C" __attribute__((noinline)) probe::Here probeInC()
{
    return {probe::callerAddress(), __LINE__};
}

namespace {

// Keeps the text and drops the severity, so debug output and warnings land in the same list.
void collectDebug(QtMsgType, const QMessageLogContext &, const QString &message)
{
    debugLines << message;
}

} // namespace

// Qt Test runs the private slots in order of declaration and calls each test once per row of its
// matching _data slot. Most state lives in temporary directories made per run; the files under
// testenv::tmpDir() are shared between rows and are therefore removed before they are used again.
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
        // Must equal the stack pointer that crashRecord passes as a literal. The guard page row
        // depends on it: its fault address is sp - 8, or 0x7ffd000ffff8.
        const quint64 sp = 0x7ffd00100000;
        // The address column is upper-case hex padded to at least eight digits: 0x1234 becomes
        // 00001234, while a twelve-digit address is written in full.
        QTest::newRow("null pointer") << SIGSEGV << int(SEGV_MAPERR) << quint64(0) << quint64(0x1234) << "C0000005"
                                      << "00001234";
        QTest::newRow("wild pointer") << SIGSEGV << int(SEGV_ACCERR) << quint64(0xdead0000) << quint64(0x401000)
                                      << "C0000005" << "00401000";
        // Signal and code are the same as for the null pointer. What turns the result into
        // C00000FD is the fault address lying just below the stack pointer.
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
        // The expected address follows pc and not the fault address: the null pointer row faults
        // at 0 and still reports 00001234.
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
        // 951782400 is midnight UTC and 3723 seconds are 1 h 2 min 3 s, so the text is 2000-02-29
        // 01-02-03.
        QTest::newRow("leap day") << qint64(951782400 + 3723) << 0; // 2000-02-29
        // The moment is 2026-12-31 23:59:59 UTC. Eight hours more carry over day, month and year
        // to 2027-01-01 07-59-59.
        QTest::newRow("east of UTC into the next day") << qint64(1798761599) << 8 * 3600;
        // One second later than the row above, this is midnight UTC on 2027-01-01, and five hours
        // less give 2026-12-31 19-00-00. A negative offset has to borrow across the year.
        QTest::newRow("west of UTC into the previous year") << qint64(1798761600) << -5 * 3600;
        // A rule that takes every fourth year as a leap year would print 2100-02-29 here.
        QTest::newRow("2100 is no leap year") << qint64(4107542400) << 0; // 2100-03-01
    }

    void crashTime()
    {
        QFETCH(qint64, moment);
        QFETCH(int, offset);
        // Nineteen characters of yyyy-MM-dd hh-mm-ss and the terminator fill this exactly, so a
        // longer format needs a larger buffer here.
        char text[20];
        formatCrashTime(std::time_t(moment), offset, text);
        // Qt computes the same moment independently, so no expected strings are kept in the rows.
        const QString expected = QDateTime::fromSecsSinceEpoch(moment, Qt::OffsetFromUTC, offset)
                                     .toString(QStringLiteral("yyyy-MM-dd hh-mm-ss"));
        QCOMPARE(QString::fromLatin1(text), expected);
    }

    void callStackWithFailingLookups()
    {
        // Declared before the ScopedBackend that points to it, so it is destroyed after it. The
        // same order is needed wherever a fake is installed.
        platform::FakeStackWalker walker;
        platform::ScopedBackend<platform::StackWalker> installed(&walker);
        // The first address is used as it stands. The others are return addresses, so 0x2001 is
        // looked up as 0x2000 and 0x3001 as 0x3000, which are the keys given below.
        walker.setFrames({0x1000, 0x2001, 0x3001, 0x4001});
        // The crash address itself; outer frames are looked up one byte before their return address.
        walker.setSymbols(0x1000, {"Foo", "Sender", "", -1});
        // The parts of a frame fail independently: here the module is known while function, file
        // and line each come out as N/A.
        walker.setSymbols(0x2000, {"", "libc.so.6", "", -1});
        // Both names are cut to 1023 characters. The module, at 1024, is the tightest case, being
        // one character too long.
        walker.setSymbols(0x3000, {std::string(1500, 'n'), std::string(1024, 'm'), "main.cpp", 42});
        // 0x4000: every lookup fails.

        StackFrameInfo frames[8];
        // There is room for eight frames, so the count shows how many were found. The fourth
        // counts even though nothing is known about it.
        const int count = getCallStack(context(SIGSEGV, 0, 0, 0x1000, 0), frames, 8);
        QCOMPARE(count, 4);
        char text[16384];
        // Made from another pc than the stack's first frame, so the expected Address line proves
        // that it comes from the record and not from the frames.
        const CrashRecordInfo record = getCrashRecord(context(SIGSEGV, SEGV_MAPERR, 0, 0x1234, 0x7ffd00100000));
        const std::size_t length = formatCrashReport(record, frames, count, text, sizeof text);
        // Lines end in CR LF. The version is spelled out here, so a new kCrashReportVersion has to
        // be entered in this text too.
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
        // Twelve bytes hold the eleven characters ErrorCode:4 and a terminator. The returned
        // length leaves the terminator out.
        char text[12];
        // Without this fill, a zero byte that happened to be in the array could stand in for a
        // terminator that was never written.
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
        const QDir reports(state.filePath(QStringLiteral("reports")));
        QVERIFY(installCrashHandler(state.path(), reports.path()));
        // From here on a genuine fault in the test program ends it in the default way, while
        // writeCrashLog is called directly as an ordinary function.
        std::signal(SIGSEGV, SIG_DFL);
        std::signal(SIGABRT, SIG_DFL);

        // The log is named by the second, so a clock tick between the two writes would give two
        // files. Such an attempt is thrown away and repeated, at most three times in all.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // This removes the reports folder as well, which lies inside the state folder. The
            // writes below therefore have to create their folders themselves.
            QDir(state.path()).removeRecursively();
            // Read before the first write and compared after the second: equal values mean that
            // both writes fell within this second.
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
        log.close();
        // The second crash is appended to the first one's file. The checks below also fix the
        // order, with the segmentation fault at the start and the abort after it.
        QCOMPARE(text.count("CallStack:\r\n"), 2);
        QVERIFY(text.startsWith("ErrorCode:C0000005\r\n"));
        QVERIFY(text.contains("\r\nErrorCode:40000015\r\n"));
        // Each has its record, and after the next start each waits for its own upload.
        QCOMPARE(QDir(crashRecordFolder(state.path())).entryList(QDir::Files).size(), 2);
        // The records are consumed, and with true each leaves its own report in the unsent folder
        // although both share one log.
        finishCrashReports(state.path(), true);
        QCOMPARE(QDir(unsentCrashReportFolder(state.path())).entryList(QDir::Files).size(), 2);
        QVERIFY(QDir(crashRecordFolder(state.path())).entryList(QDir::Files).isEmpty());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), text); // nothing to look up in a fake module
    }

    // Addresses of this test program looked up the way the next start looks up a crash's.
    void symbolLookups_data()
    {
        QTest::addColumn<quint64>("pc");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("module"); // "self", "stripped" (no debug information) or a path
        QTest::addColumn<bool>("sameBuild");
        QTest::addColumn<QString>("function");
        QTest::addColumn<bool>("located");
        // The probes run in this process, so the addresses are where the program is loaded now.
        // The test has to turn them into addresses within the module first.
        const probe::Here c = probeInC();
        const probe::Here member = probe::Widget().method(1);
        const probe::Here lambda = probe::inLambda();
        const probe::Here templated = probe::twice(2);
        QTest::newRow("C function") << quint64(c.pc) << c.line << "self" << true << "probeInC" << true;
        QTest::newRow("const member function") << quint64(member.pc) << member.line << "self" << true
                                               << "probe::Widget::method" << true;
        QTest::newRow("lambda") << quint64(lambda.pc) << lambda.line << "self" << true
                                << "probe::inLambda()::{lambda(int)#1}::operator()" << true;
        QTest::newRow("function template") << quint64(templated.pc) << templated.line << "self" << true
                                           << "probe::Here probe::twice<int>" << true;
        // Stripping debug information leaves the symbol table in place, so the function is still
        // named but has no file or line.
        QTest::newRow("no debug information") << quint64(member.pc) << member.line << "stripped" << true
                                              << "probe::Widget::method" << false;
        // The program's entry comes from a start file without line data, first in the code.
        QTest::newRow("no line data of its own") << quint64(reinterpret_cast<std::uintptr_t>(_start)) << 0 << "self"
                                                 << true << "_start" << false;
        // A file whose build ID differs must yield nothing at all, because its symbols at the same
        // address could name the wrong function.
        QTest::newRow("another build") << quint64(member.pc) << member.line << "self" << false << "" << false;
        QTest::newRow("no such file") << quint64(member.pc) << member.line << testenv::tmpDir() + "/gone" << true
                                      << "" << false;
    }

    void symbolLookups()
    {
        QFETCH(quint64, pc);
        QFETCH(int, line);
        QFETCH(QString, module);
        QFETCH(bool, sameBuild);
        QFETCH(QString, function);
        QFETCH(bool, located);
        // Comes before the first origin() call, which then splits the running address into module
        // path, address within the module and build ID. Those three are all that the lookup
        // receives.
        platform::stackWalker().prepare();
        platform::FrameOrigin origin;
        QVERIFY(platform::stackWalker().origin(std::uintptr_t(pc), &origin));
        QCOMPARE(QString::fromLocal8Bit(origin.modulePath), QCoreApplication::applicationFilePath());
        QVERIFY(origin.buildIdSize > 0);
        // The QByteArray copies the ID bytes, so changing one below leaves origin as it was.
        platform::Symbolizer::Address address{QString::fromLocal8Bit(origin.modulePath), origin.address,
                                              QByteArray(reinterpret_cast<const char *>(origin.buildId),
                                                         origin.buildIdSize)};
        if (module == QLatin1String("stripped")) {
            address.module = testenv::tmpDir() + QStringLiteral("/stripped");
            // Clears a copy from an earlier run, so the file looked up is the one objcopy writes
            // now.
            QFile::remove(address.module);
            QCOMPARE(testenv::runProgram(QStringLiteral("objcopy"), {QStringLiteral("--strip-debug"),
                                                                     QCoreApplication::applicationFilePath(),
                                                                     address.module}),
                     0);
        } else if (module != QLatin1String("self")) {
            address.module = module;
        }
        // Flipping the lowest bit gives an ID of the same length that is certain to differ.
        // Indexing the first byte relies on the size check above.
        if (!sameBuild)
            address.buildId[0] = char(address.buildId[0] ^ 1);
        const QVector<platform::Symbolizer::Symbol> symbols = platform::symbolizer().lookup({address});
        QCOMPARE(symbols.size(), 1);
        QCOMPARE(symbols[0].function, function);
        QCOMPARE(symbols[0].file, located ? thisSource() : QString());
        QCOMPARE(symbols[0].line, located ? line : 0);
    }

    void readableNames_data()
    {
        QTest::addColumn<QByteArray>("symbol");
        QTest::addColumn<QString>("name");
        QTest::newRow("Qt's event loop") << QByteArray("_ZN10QEventLoop4execE6QFlagsINS_17ProcessEventsFlagEE")
                                         << "QEventLoop::exec";
        // The suffix after the dot is not part of the mangled name and has to go before
        // demangling.
        QTest::newRow("a part the compiler moved out") << QByteArray("_ZN5probe6Widget6methodEi.cold")
                                                       << "probe::Widget::method";
        // Only the argument list may be removed. The parentheses that belong to the operator's
        // name stay.
        QTest::newRow("call operator") << QByteArray("_ZNK5probe6WidgetclEv") << "probe::Widget::operator()";
        QTest::newRow("C name") << QByteArray("main") << "main";
        // A version follows either two at signs, as here, or one, as in the next row. Both are cut
        // off, whether or not the name is mangled.
        QTest::newRow("with its version") << QByteArray("__libc_start_main@@GLIBC_2.34") << "__libc_start_main";
        QTest::newRow("mangled, with its version") << QByteArray("_ZN5probe6Widget6methodEi@VERSION_1")
                                                   << "probe::Widget::method";
        // What cannot be demangled is returned unchanged, so the report still shows something to
        // search for.
        QTest::newRow("not a whole mangled name") << QByteArray("_ZN5probe") << "_ZN5probe";
    }

    void readableNames()
    {
        QFETCH(QByteArray, symbol);
        QFETCH(QString, name);
        QCOMPARE(platform::symbolizer().readableName(symbol), name);
    }

    // A record is looked up once; one that a start was finishing when it crashed, or
    // that the lookups' own crash wrote, is finished without lookups.
    void recordsAtTheNextStart_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<bool>("lookedUp");
        QTest::newRow("waiting") << "waiting" << true;
        QTest::newRow("a start crashed while finishing it") << "busy" << false;
        QTest::newRow("written by a crash of the lookups") << "lookups" << false;
    }

    void recordsAtTheNextStart()
    {
        QFETCH(QString, left);
        QFETCH(bool, lookedUp);
        // The real origin has to be fetched before the fake walker is installed, because
        // afterwards stackWalker() returns the fake.
        const probe::Here member = probe::Widget().method(1);
        platform::stackWalker().prepare();
        platform::FrameOrigin origin;
        QVERIFY(platform::stackWalker().origin(member.pc, &origin));
        platform::FakeStackWalker walker;
        platform::ScopedBackend<platform::StackWalker> installed(&walker);
        walker.setFrames({member.pc});
        // The fake knows no file or line, so a source line in the finished report can only have
        // come from the lookup of the record.
        walker.setSymbols(member.pc, {"_ZNK5probe6Widget6methodEi", "tst_crashreport", "", -1});
        // Giving the fake the real path, address and build ID lets the record point at this very
        // program, where the lookup can find the probe.
        walker.setOrigin(member.pc, origin.modulePath, origin.address,
                         std::string(reinterpret_cast<const char *>(origin.buildId), std::size_t(origin.buildIdSize)));
        QTemporaryDir state;
        const QDir reports(state.filePath(QStringLiteral("reports")));
        QVERIFY(installCrashHandler(state.path(), reports.path()));
        std::signal(SIGSEGV, SIG_DFL);
        std::signal(SIGABRT, SIG_DFL);
        // The flag is global state that marks a crash as one of the lookups' own. It is raised
        // around this one write and lowered again before the record is finished.
        setLookingUpSymbols(left == QLatin1String("lookups"));
        writeCrashLog(context(SIGSEGV, SEGV_MAPERR, 0, member.pc, 0));
        setLookingUpSymbols(false);
        const QDir records(crashRecordFolder(state.path()));
        const QStringList written = records.entryList(QDir::Files);
        QCOMPARE(written.size(), 1);
        QVERIFY(written.first().endsWith(QLatin1String(".rec")));
        // Renaming the record imitates a start that had taken it up and died before it was done.
        if (left == QLatin1String("busy"))
            QVERIFY(QFile::rename(records.filePath(written.first()),
                                  records.filePath(QFileInfo(written.first()).completeBaseName() + ".busy")));

        finishCrashReports(state.path(), false);
        // Holds for all three rows: a record is used up even when its lookups are skipped, so it
        // cannot come back at a later start.
        QVERIFY(records.entryList(QDir::Files).isEmpty());
        const QStringList logs = reports.entryList(QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile log(reports.filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        // Only the place depends on the lookups. The function name is readable in both cases,
        // since it is made from the mangled name stored in the record.
        const QByteArray where = lookedUp ? thisSource().toUtf8() + "@Line" + QByteArray::number(member.line)
                                          : QByteArray("N/A@LineN/A");
        QCOMPARE(text.mid(text.indexOf("CallStack:")),
                 "CallStack:\r\nprobe::Widget::method():[tst_crashreport](File:" + where + ")\r\n");
        // Neither the group nor other users may read the finished log.
        QCOMPARE(QFileInfo(log).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    void recordsThatAreNotWhole_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("whole");
        const QByteArray report = QFile::encodeName(testenv::tmpDir() + QStringLiteral("/record-report.log"));
        // Strings are stored as a byte count, a colon and the bytes, so they may contain spaces
        // and line ends. The text's 12 is the ten characters of CallStack: with CR and LF. The
        // report path varies, so its length is computed.
        const QByteArray whole = "TelvanoCrashRecord 1\nlookup 1\nreport " + QByteArray::number(report.size()) + ":"
                                 + report + "\nframe 1f ab 2:/m 3:Foo 1:m\ntext 12:CallStack:\r\n\n";
        QTest::newRow("whole") << whole << true;
        // The last four bytes are a colon, CR, LF and the closing LF. Without them nine of the
        // promised twelve bytes are left.
        QTest::newRow("cut in the text") << whole.left(whole.size() - 4) << false;
        // The cut falls right behind the colon, so a name of three bytes is announced and none
        // follows.
        QTest::newRow("cut in a frame") << whole.left(whole.indexOf("3:Foo") + 2) << false;
        // replace() changes the array it is called on, hence the copy of the constant record.
        QTest::newRow("a length beyond the end") << QByteArray(whole).replace("12:CallStack", "99:CallStack") << false;
        QTest::newRow("another format") << QByteArray(whole).replace("Record 1", "Record 2") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void recordsThatAreNotWhole()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, whole);
        CrashRecord record;
        // The parser is checked alone first. The same bytes then go through finishCrashReports as
        // a file, which must agree about what is whole.
        QCOMPARE(parseCrashRecord(bytes, &record), whole);
        QTemporaryDir state;
        // No crash handler is installed in this test, so nothing else has created the folder.
        QVERIFY(QDir().mkpath(crashRecordFolder(state.path())));
        QFile file(crashRecordFolder(state.path()) + QStringLiteral("/crash-1.rec"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const QString report = testenv::tmpDir() + QStringLiteral("/record-report.log");
        // All rows name the same report file. A leftover from the whole row would look like output
        // of a damaged one.
        QFile::remove(report);
        finishCrashReports(state.path(), true);
        QVERIFY(QDir(crashRecordFolder(state.path())).entryList(QDir::Files).isEmpty());
        // A whole one is finished and waits for its upload; the rest are dropped.
        const QByteArray finished = "CallStack:\r\nFoo():[m](File:N/A@LineN/A)\r\n";
        QFile written(report);
        // A file that cannot be opened counts as empty, which is what the dropped records expect.
        // The whole record's lookup finds nothing, so Foo and m stay as stored.
        QCOMPARE(written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray(), whole ? finished : QByteArray());
        QFile unsent(unsentCrashReportFolder(state.path()) + QStringLiteral("/crash-1.log"));
        QCOMPARE(unsent.open(QIODevice::ReadOnly) ? unsent.readAll() : QByteArray(), whole ? finished : QByteArray());
    }

    // The report names the version the program's file carries.
    void reportVersionIsTheExecutables()
    {
        // The path comes from the environment, so the test needs that variable set and the program
        // built.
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
        // The HTTP status alone decides whether a report is removed: any of the 200 answers
        // removes it, even one that is not JSON, while the 500 keeps it despite its OK. An empty
        // verdict means that no result line is logged.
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
        // Waits in short steps until a whole line is there, for ten seconds at most, since one
        // read may deliver only part of it.
        while (!server.canReadLine() && started.elapsed() < 10000)
            server.waitForReadyRead(100);
        // The first five characters precede the port number. Text that is no number converts to 0,
        // which the check below catches.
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
        // Connected before the upload starts, so the signal cannot be missed.
        QSignalSpy finished(&infor, &CrashInfor::uploadsFinished);
        debugLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectDebug);
        infor.uploadUnsentReports(unsent.path());
        const bool done = finished.wait(10000);
        // Restored before any check, because a failing QVERIFY returns at once and would leave the
        // collector installed for the tests that follow.
        qInstallMessageHandler(previous);
        QVERIFY(done);

        QVERIFY(debugLines.contains(QStringLiteral("sendCrashMessage_Finish")));
        // Compares the whole filtered list, so a second result line fails as well as a wrong one.
        QCOMPARE(debugLines.filter(QStringLiteral("result status")),
                 verdict.isEmpty() ? QStringList() : QStringList{verdict});
        QCOMPARE(!file.exists(), removed);

        QElapsedTimer waited;
        waited.start();
        while (!server.canReadLine() && waited.elapsed() < 5000)
            server.waitForReadyRead(100);
        const QByteArray line = server.readLine();
        const QJsonArray fields = QJsonDocument::fromJson(line).object().value(QStringLiteral("fields")).toArray();
        // Guards the index below, and prints the server's line if the count is wrong.
        QVERIFY2(fields.size() == 6, line.constData());
        QCOMPARE(fields[5].toArray()[0].toString(), QStringLiteral("log_message"));
        // Unescaped, the plus sign and %20 would both arrive as spaces, and the ampersand would
        // start a new field.
        QCOMPARE(fields[5].toArray()[1].toString(), QString::fromLatin1(report));
        server.kill();
        // The process has to be gone before its QProcess object is destroyed.
        server.waitForFinished();
    }

    void noAddressNoUpload()
    {
        QTemporaryDir unsent;
        QFile file(unsent.filePath(QStringLiteral("crash-1.log")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("ErrorCode:C0000005\r\n");
        file.close();
        // Braces are needed: with parentheses this would declare a function instead of an object.
        CrashInfor infor{QString()};
        QSignalSpy finished(&infor, &CrashInfor::uploadsFinished);
        infor.uploadUnsentReports(unsent.path());
        // Absence can only be shown by waiting, so this takes the full 300 ms on each passing run.
        QVERIFY(!finished.wait(300));
        QVERIFY(file.exists());
        // A build names no server unless it is configured with one.
        if (QByteArray(TELVANO_CRASH_LOG_SERVER).isEmpty())
            QCOMPARE(CrashInfor::defaultUploadUrl(), QString());
    }
};

// Supplies the event loop that the network replies and the spies' waits depend on, without needing
// a display. The moc output is included after it because the Q_OBJECT class is defined in this
// source and not in a header.
QTEST_GUILESS_MAIN(TestCrashReport)
#include "tst_crashreport.moc"
