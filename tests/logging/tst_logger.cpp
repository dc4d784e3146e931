// The logger: level filtering, the line format, the order and completeness of what
// reaches the file, the standard-output copy, log_printf and the functor destination.
#include "capture.h"

#include "logging/destination.h"
#include "logging/logger.h"
#include "logging/statefolder.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <vector>

using namespace Logging;

namespace {

// Captures the level padded to five characters, the time stamp and the text. The empty alternative
// lets a line logged at OffLevel match, which starts with the separating blank; the option lets
// the text hold line breaks.
const QRegularExpression LinePattern(
    QStringLiteral("^(TRACE|DEBUG|INFO |WARN |ERROR|FATAL|) (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d) (.*)$"),
    QRegularExpression::DotMatchesEverythingOption);

// Lines of a file written by the file destination (a line may hold an embedded line break
// of its own only where a test puts one there).
QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    // Only the last break goes, so "a\nb\n" gives two entries and no empty third, while blank
    // lines inside the file still count.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    // Splitting an empty string would give one empty entry, and a test that expects no lines would
    // count 1 instead of 0.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Raised by counted(), which levelFilter() streams into its log statements to see whether their
// items are evaluated at all.
int evaluations = 0;
int counted()
{
    return ++evaluations;
}

// Globals, because collect() is handed over as a plain function and has no object to keep them in.
// Tests clear them before use and read them only after the logger is destroyed, when delivery is
// over.
QStringList functorLines;
QVector<int> functorLevels;
void collect(const QString &line, Level level)
{
    functorLines << line;
    functorLevels << level;
}

// The receiver for the functor destination that connects by a SLOT() string, so it needs Q_OBJECT,
// and the level arrives as a plain int.
class SlotReceiver : public QObject
{
    Q_OBJECT
public:
    QStringList lines;
public slots:
    void take(const QString &line, int) { lines << line; }
};

} // namespace

// Tests work on the one Logger instance: add destinations, run log statements, destroy the
// instance so that its queue is written out, then check the output. The next Logger::instance()
// call makes a new logger with the created level and no destinations, so nothing set in one test
// reaches the next.
class TestLogger : public QObject
{
    Q_OBJECT

    QTemporaryDir *mDir = nullptr;
    QString mPath;
    // The test's own reference, which outlives a destroyed logger: removeDestination() adds the
    // same destination to a second one.
    DestinationPtr mFile;

    // A fresh logger (level as created) writing to a fresh file.
    void useFile(bool rotate = false)
    {
        mFile = MakeFileDestination(mPath, rotate, 10485760, 2);
        Logger::instance().addDestination(mFile);
    }
    QStringList shutDownAndRead()
    {
        // Must come before the read, since lines are still queued until the logger has shut down.
        // Anything logged after this call goes to a new logger that lacks the file.
        Logger::destroyInstance();
        return fileLines(mPath);
    }

private slots:
    void init()
    {
        // Qt Test calls init() before each test function and each data row, so every row starts
        // with an empty folder.
        mDir = new QTemporaryDir;
        mPath = mDir->filePath(QStringLiteral("TelvanoSender.txt"));
    }

    void cleanup()
    {
        // Repeated here because a failed check returns from the test early, perhaps before its own
        // shutdown. The logger and then the file destination are let go before the folder is
        // deleted under them.
        Logger::destroyInstance();
        mFile.clear();
        delete mDir;
        mDir = nullptr;
    }

    void levelTextStartsTheLine_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("text");
        QTest::newRow("trace") << int(TraceLevel) << "TRACE";
        QTest::newRow("debug") << int(DebugLevel) << "DEBUG";
        QTest::newRow("info") << int(InfoLevel) << "INFO ";
        QTest::newRow("warn") << int(WarnLevel) << "WARN ";
        QTest::newRow("error") << int(ErrorLevel) << "ERROR";
        QTest::newRow("fatal") << int(FatalLevel) << "FATAL";
        QTest::newRow("off") << int(OffLevel) << "";
        // A value outside the enumeration is labelled as Info, unlike OffLevel, whose label is
        // empty.
        QTest::newRow("above off") << 9 << "INFO ";
    }
    void levelTextStartsTheLine()
    {
        QFETCH(int, level);
        QFETCH(QString, text);
        useFile();
        Logger::instance().setLoggingLevel(TraceLevel);
        // Goes to the helper directly, because the macros used in these tests offer no statement
        // for OffLevel or for 9.
        Logger::Helper(Level(level)).stream() << "message";
        const QStringList lines = shutDownAndRead();
        QCOMPARE(lines.size(), 1);
        // For the "off" row the expected start is just the blank, and the pattern check below then
        // makes sure that the time stamp follows at once.
        QVERIFY2(lines[0].startsWith(text + QLatin1Char(' ')), qPrintable(lines[0]));
        QVERIFY(LinePattern.match(lines[0]).hasMatch());
    }

    // "%1 %2 %3": level, local time with milliseconds, then what QDebug composed.
    void lineFormat()
    {
        // A lambda without captures converts to the function pointer, so a statement may use only
        // static or global data; that is why value below is static.
        struct Case
        {
            void (*statement)();
            QString tail;
        };
        static int value = 0;
        // The tails show QDebug's rules: a blank after every item, quotes and escapes around a
        // QString but not around a char literal. The last case proves that "%1" in a message is
        // not taken for a placeholder when the line is put together.
        const Case cases[] = {
            {[] { QLOG_INFO() << "x" << 5; }, QStringLiteral("x 5 ")},
            {[] { QLOG_INFO() << "RTSP Thread start"; }, QStringLiteral("RTSP Thread start ")},
            {[] { QLOG_INFO() << QStringLiteral("say \"hi\""); }, QStringLiteral("\"say \\\"hi\\\"\" ")},
            {[] { QLOG_INFO() << "ends in a break\n"; }, QStringLiteral("ends in a break\n ")},
            {[] { QLOG_INFO() << static_cast<void *>(&value); },
             QStringLiteral("0x%1 ").arg(quintptr(&value), 0, 16)},
            {[] { QLOG_INFO() << -12 << 3.5; }, QStringLiteral("-12 3.5 ")},
            {[] { QLOG_INFO() << "100% %1 %2"; }, QStringLiteral("100% %1 %2 ")},
        };
        useFile();
        const QDateTime before = QDateTime::currentDateTime();
        for (const Case &c : cases)
            c.statement();
        // Taken before the shutdown, so the stamps must be made when the statements run; a stamp
        // made later, as the writer gets to the line, could exceed this limit.
        const QDateTime after = QDateTime::currentDateTime();
        Logger::destroyInstance();

        // Read here and not with fileLines(), which would cut the message with its own line break
        // in two.
        QFile file(mPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // Each line ends in "\n"; the one that ends in a break of its own carries two.
        const QStringList lines = text.split(QStringLiteral(" \n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), int(std::size(cases)));
        for (int i = 0; i < lines.size(); ++i) {
            // The split at " \n" took away the blank after the last item, so it is put back before
            // comparing. The case with a break is stored as "break\n \n", which splits to
            // "break\n" and becomes "break\n " again.
            const QRegularExpressionMatch m = LinePattern.match(lines[i] + QLatin1Char(' '));
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(m.captured(1), QStringLiteral("INFO "));
            QCOMPARE(m.captured(3), cases[i].tail);
            const QDateTime stamp = QDateTime::fromString(m.captured(2), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
            QVERIFY(stamp.isValid());
            QVERIFY2(stamp >= before.addMSecs(-1) && stamp <= after, qPrintable(m.captured(2)));
        }
    }

    void levelFilter_data()
    {
        QTest::addColumn<int>("loggerLevel");
        QTest::addColumn<int>("statementLevel");
        QTest::addColumn<bool>("written");
        // A loggerLevel of -1 leaves the level as created. The first four rows together pin that
        // level to Info: Debug is dropped and Info is written.
        QTest::newRow("created: debug dropped") << -1 << int(DebugLevel) << false;
        QTest::newRow("created: trace dropped") << -1 << int(TraceLevel) << false;
        QTest::newRow("created: info written") << -1 << int(InfoLevel) << true;
        QTest::newRow("created: error written") << -1 << int(ErrorLevel) << true;
        QTest::newRow("trace: trace written") << int(TraceLevel) << int(TraceLevel) << true;
        QTest::newRow("debug: debug written") << int(DebugLevel) << int(DebugLevel) << true;
        QTest::newRow("error: info dropped") << int(ErrorLevel) << int(InfoLevel) << false;
        QTest::newRow("off: fatal dropped") << int(OffLevel) << int(FatalLevel) << false;
    }
    void levelFilter()
    {
        QFETCH(int, loggerLevel);
        QFETCH(int, statementLevel);
        QFETCH(bool, written);
        useFile();
        if (loggerLevel >= 0)
            Logger::instance().setLoggingLevel(Level(loggerLevel));
        // The counter is shared by all rows, so without the reset a later row would see the sum.
        evaluations = 0;
        // Each level has a macro of its own, so the level of the row has to be turned into a
        // statement here. OffLevel has none.
        switch (Level(statementLevel)) {
        case TraceLevel: QLOG_TRACE() << counted(); break;
        case DebugLevel: QLOG_DEBUG() << counted(); break;
        case InfoLevel: QLOG_INFO() << counted(); break;
        case WarnLevel: QLOG_WARN() << counted(); break;
        case ErrorLevel: QLOG_ERROR() << counted(); break;
        case FatalLevel: QLOG_FATAL() << counted(); break;
        case OffLevel: break;
        }
        // A filtered statement does not even evaluate its items.
        QCOMPARE(evaluations, written ? 1 : 0);
        QCOMPARE(shutDownAndRead().size(), written ? 1 : 0);
    }

    void levelFromLogMessage_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("ok");
        // The first five characters decide, case and padding included: "DEBUG" alone is enough,
        // "INFOX" fails for want of the blank, and "WARN" is one character short. A failure gives
        // OffLevel and a false flag.
        QTest::newRow("trace") << "TRACE 2019-08-05 x" << int(TraceLevel) << true;
        QTest::newRow("debug") << "DEBUG" << int(DebugLevel) << true;
        QTest::newRow("info") << "INFO  2019" << int(InfoLevel) << true;
        QTest::newRow("warn") << "WARN  2019-08-05 10:11:12.345 x " << int(WarnLevel) << true;
        QTest::newRow("error") << "ERROR x" << int(ErrorLevel) << true;
        QTest::newRow("fatal") << "FATAL" << int(FatalLevel) << true;
        QTest::newRow("lower case") << "warn  2019" << int(OffLevel) << false;
        QTest::newRow("info without its blank") << "INFOX" << int(OffLevel) << false;
        QTest::newRow("too short") << "WARN" << int(OffLevel) << false;
        QTest::newRow("empty") << "" << int(OffLevel) << false;
        QTest::newRow("level later in the line") << " ERROR" << int(OffLevel) << false;
    }
    void levelFromLogMessage()
    {
        QFETCH(QString, line);
        QFETCH(int, level);
        QFETCH(bool, ok);
        // Starts as the opposite of the expected result, so a call that never writes the flag
        // fails the comparison.
        bool succeeded = !ok;
        QCOMPARE(int(Logger::levelFromLogMessage(line, &succeeded)), level);
        QCOMPARE(succeeded, ok);
        QCOMPARE(int(Logger::levelFromLogMessage(line)), level); // no flag wanted
    }

    // Shutdown waits for the writer: nothing queued is lost, nothing is out of order.
    void shutdownWritesEveryQueuedLine()
    {
        useFile();
        const int count = 50000;
        for (int i = 0; i < count; ++i)
            QLOG_INFO() << "line" << i;
        const QStringList lines = shutDownAndRead();
        QCOMPARE(lines.size(), count);
        // The number in the text must equal the line's place in the file, so this finds swapped
        // and doubled lines as well as lost ones.
        for (int i = 0; i < count; ++i)
            QVERIFY2(lines[i].endsWith(QStringLiteral(" line %1 ").arg(i)), qPrintable(lines[i]));
    }

    void linesFromManyThreadsStayWholeAndInOrder()
    {
        useFile();
        const int threads = 6;
        const int perThread = 4000;
        std::vector<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            // Only t needs capturing; perThread is a constant known at compile time. The padding
            // grows with t, from none to five words, so lines differ in length by thread, and
            // thread 0 still prints an empty pair of quotes.
            workers.push_back(QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    QLOG_ERROR() << "thread" << t << "line" << i << QStringLiteral("padding").repeated(t);
            }));
        }
        for (QThread *w : workers)
            w->start();
        for (QThread *w : workers) {
            // All workers must have ended before the shutdown below, or one could still be logging
            // while the logger is destroyed.
            w->wait();
            delete w;
        }
        const QStringList lines = shutDownAndRead();
        QCOMPARE(lines.size(), threads * perThread);
        // A single digit for the thread is enough for numbers 0 to 9; with more than ten threads
        // the pattern would have to change.
        const QRegularExpression body(QStringLiteral("^thread (\\d) line (\\d+) \"(?:padding)*\" $"));
        // Holds the line number due next from each thread. Threads may interleave freely, but each
        // one's numbers must rise by one from 0; with the total checked above, no thread can have
        // lost a line.
        QVector<int> next(threads, 0);
        for (const QString &line : lines) {
            const QRegularExpressionMatch whole = LinePattern.match(line);
            QVERIFY2(whole.hasMatch(), qPrintable(line));
            const QRegularExpressionMatch m = body.match(whole.captured(3));
            QVERIFY2(m.hasMatch(), qPrintable(line));
            const int t = m.captured(1).toInt();
            QCOMPARE(m.captured(2).toInt(), next[t]);
            ++next[t];
        }
    }

    // The standard-output copy comes first and is Latin-1; the file keeps UTF-8.
    void bothDestinationsGetEveryLine()
    {
        CapturedStream out(STDOUT_FILENO);
        Logger &logger = Logger::instance();
        logger.addDestination(MakeDebugOutputDestination());
        useFile();
        QLOG_INFO() << "Grüße" << QStringLiteral("中文");
        QLOG_ERROR() << "second";
        // The shutdown comes before out.text(), which puts the real standard output back; lines
        // written after that would be missed.
        const QStringList inFile = shutDownAndRead();
        const QStringList onStdout = QString::fromLatin1(out.text()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

        QCOMPARE(inFile.size(), 2);
        QVERIFY(inFile[0].endsWith(QStringLiteral("Grüße \"中文\" ")));
        QCOMPARE(onStdout.size(), 2);
        QCOMPARE(onStdout[0], inFile[0].left(inFile[0].size() - 5) + QStringLiteral("\"??\" "));
        QCOMPARE(onStdout[1], inFile[1]);
    }

    void unopenableFileReportsAndLoggingGoesOn()
    {
        // A path below a regular file can never be opened, whoever runs the test.
        QFile blocker(mDir->filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString path = blocker.fileName() + QStringLiteral("/TelvanoSender.txt");

        // Both captures must stand before the destination is made, so that a report from the
        // failed opening is caught too.
        CapturedStream err(STDERR_FILENO);
        CapturedStream out(STDOUT_FILENO);
        DestinationPtr file = MakeFileDestination(path, true, 10485760, 2);
        QVERIFY(!file->isValid());
        Logger::instance().addDestination(MakeDebugOutputDestination());
        // The invalid destination is added on purpose: writing to it must neither print more nor
        // keep the lines from standard output.
        Logger::instance().addDestination(file);
        for (int i = 0; i < 3; ++i)
            QLOG_INFO() << "still logging" << i;
        Logger::destroyInstance();

        // One report, without a line break; no further noise per line.
        QCOMPARE(err.text(), QByteArray("Logger: could not open log file ") + QFile::encodeName(path));
        QCOMPARE(out.text().count("still logging"), 3);
        QVERIFY(!QFile::exists(path));
    }

    void logPrintf()
    {
        useFile();
        log_printf("%s=%d", "dropped", 1); // the created logger is at Info
        Logger::instance().setLoggingLevel(DebugLevel);
        log_printf("codec %s opened, %d x %d", "h264", 1920, 1080);
        const std::string longText(5000, 'a');
        log_printf("%s", longText.c_str());
        log_printf("%s", "");
        const QStringList lines = shutDownAndRead();
        // Four calls, three lines: log_printf writes at Debug level, so the first one fell to the
        // filter, while the empty text still makes a line.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith(QStringLiteral("DEBUG ")));
        QVERIFY(lines[0].endsWith(QStringLiteral(" codec h264 opened, 1920 x 1080 ")));
        // 4095 bytes of buffer: 4094 characters and the zero byte.
        QCOMPARE(LinePattern.match(lines[1]).captured(3), QString(4094, QLatin1Char('a')) + QLatin1Char(' '));
        QCOMPARE(LinePattern.match(lines[2]).captured(3), QStringLiteral(" "));
    }

    void functorDestination()
    {
        functorLines.clear();
        functorLevels.clear();
        SlotReceiver receiver;
        Logger &logger = Logger::instance();
        logger.setLoggingLevel(TraceLevel);
        logger.addDestination(MakeFunctorDestination(collect));
        // The slot is looked up by this text at run time, so it must follow any change to the
        // parameters of take().
        logger.addDestination(MakeFunctorDestination(&receiver, SLOT(take(QString, int))));
        QLOG_TRACE() << "trace";
        QLOG_INFO() << "info";
        Logger::destroyInstance();

        QCOMPARE(functorLevels, (QVector<int>{TraceLevel, InfoLevel}));
        QVERIFY(functorLines[1].endsWith(QStringLiteral(" info ")));
        // The signal leaves Trace lines out and arrives queued in the receiver's thread.
        QTRY_COMPARE(receiver.lines.size(), 1);
        QCOMPARE(receiver.lines[0], functorLines[1]);
    }

    void removeDestination()
    {
        functorLines.clear();
        useFile();
        DestinationPtr functor = MakeFunctorDestination(collect);
        Logger &logger = Logger::instance();
        logger.addDestination(functor);
        QLOG_INFO() << "both";
        Logger::destroyInstance(); // waits until "both" reached every destination
        // The new logger starts without destinations, so both are added again. The file
        // destination is the same object, and its file goes on after "both".
        Logger::instance().addDestination(mFile);
        Logger::instance().addDestination(functor);
        Logger::instance().removeDestination(functor);
        // This is a separate object although it wraps the same function; removing it must leave
        // the file destination in place.
        Logger::instance().removeDestination(MakeFunctorDestination(collect)); // never added
        QLOG_INFO() << "file only";
        const QStringList lines = shutDownAndRead();
        QCOMPARE(functorLines.size(), 1);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].endsWith(QStringLiteral(" file only ")));
    }

    // The log's folder follows the XDG rules for state data.
    void stateFolder_data()
    {
        QTest::addColumn<QByteArray>("stateHome"); // null: unset
        QTest::addColumn<QString>("folder");
        const QString home = QDir::homePath();
        // Only an absolute path is taken from the variable; unset, empty and relative values all
        // lead to the folder under the home directory.
        QTest::newRow("set") << QByteArray("/srv/state") << "/srv/state/TelvanoSender";
        QTest::newRow("unset") << QByteArray() << home + "/.local/state/TelvanoSender";
        QTest::newRow("empty") << QByteArray("") << home + "/.local/state/TelvanoSender";
        QTest::newRow("relative is ignored") << QByteArray("state") << home + "/.local/state/TelvanoSender";
    }
    void stateFolder()
    {
        QFETCH(QByteArray, stateHome);
        QFETCH(QString, folder);
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        const QString savedName = QCoreApplication::applicationName();
        // The application name is the last part of the expected path, so it must be set before the
        // folder is asked for.
        QCoreApplication::setApplicationName(QStringLiteral("TelvanoSender"));
        if (stateHome.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", stateHome);
        // The result is kept and compared only at the end, because a failed QCOMPARE returns at
        // once and would skip putting the variable and the name back.
        const QString found = stateFolderPath();
        qputenv("XDG_STATE_HOME", saved);
        QCoreApplication::setApplicationName(savedName);
        QCOMPARE(found, folder);
    }
};

// Sets up a QCoreApplication, so the tests need no display but still have the event dispatching
// that the queued slot call depends on.
QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
