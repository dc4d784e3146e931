// The real program, started as a user would: its window appears centred with the
// size of the frame, the close button ends it with exit code 0, and by then every
// log line is in the log file as well as on the standard output.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "testenv.h"

#include <csignal>
#include <unistd.h>

namespace {

QString program()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("TELVANO_BINARY_DIR"))
           + QStringLiteral("/bin/TelvanoSender");
}

QByteArray xdotool(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), args);
    if (!tool.waitForFinished(30000)) {
        tool.kill();
        tool.waitForFinished();
        return QByteArray();
    }
    return tool.readAllStandardOutput().trimmed();
}

struct Window
{
    QString id;
    QString name;
    QRect geometry;
};

// Waits until the program has a window on screen (xdotool's own wait, bounded above).
Window findWindow(qint64 pid)
{
    Window window;
    window.id = QString::fromLatin1(
        xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(pid)}).split('\n').value(0));
    if (window.id.isEmpty())
        return window;
    window.name = QString::fromUtf8(xdotool({"getwindowname", window.id}));
    QMap<QString, int> values;
    for (const QByteArray &line : xdotool({"getwindowgeometry", "--shell", window.id}).split('\n')) {
        const QList<QByteArray> pair = line.split('=');
        if (pair.size() == 2)
            values[QString::fromLatin1(pair[0])] = pair[1].toInt();
    }
    window.geometry = QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
    return window;
}

// The title strip's close button: 20 px spacer and half of the 32 px button from the
// right edge, in the middle of the 45 px strip.
void clickClose(const QRect &frame)
{
    xdotool({"mousemove", QString::number(frame.right() - 20 - 16), QString::number(frame.top() + 22), "click", "1"});
}

// The nice value of every thread of a process, from /proc.
QList<int> threadNiceValues(qint64 pid)
{
    QList<int> values;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The name may hold spaces: the fields counted after its closing parenthesis.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 16)
            values << fields[16].toInt(); // field 19 of the line: nice
    }
    return values;
}

QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Where a top-level window stands among the root's children as xwininfo lists them,
// topmost first; -1 when absent.
int stackingIndex(const QString &windowId)
{
    QProcess tool;
    tool.start(QStringLiteral("xwininfo"), {"-root", "-children"});
    if (!tool.waitForFinished(30000))
        return -1;
    const QString hex = QStringLiteral("0x") + QString::number(windowId.toULongLong(), 16);
    int index = 0;
    for (const QString &line : lines(tool.readAllStandardOutput())) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(QLatin1String("0x")))
            continue;
        if (trimmed.section(QLatin1Char(' '), 0, 0) == hex)
            return index;
        ++index;
    }
    return -1;
}

bool isAbove(const QString &upper, const QString &lower)
{
    const int up = stackingIndex(upper);
    const int down = stackingIndex(lower);
    return up >= 0 && down >= 0 && up < down;
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

    QProcess mProgram;

    void start(const QString &stateHome)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
        mProgram.setProcessEnvironment(env);
        // A stored name: without one the window first asks for it.
        QSettings settings(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                               + QStringLiteral("/TelvanoSender/Quoril.ini"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("client_name"), QStringLiteral("Program test"));
        settings.sync();
        mProgram.start(program(), QStringList());
    }

    // Closes the window through its own close button and waits for the process to end.
    void closeThroughTheButton(const QRect &frame)
    {
        clickClose(frame);
        QVERIFY2(mProgram.waitForFinished(30000), "the close button did not end the program");
        QCOMPARE(mProgram.exitStatus(), QProcess::NormalExit);
        QCOMPARE(mProgram.exitCode(), 0);
    }

private slots:
    void cleanup()
    {
        if (mProgram.state() != QProcess::NotRunning) {
            mProgram.kill();
            mProgram.waitForFinished();
        }
    }

    void showsTheFrameAndLogsEveryLine()
    {
        QTemporaryDir state;
        start(state.path());
        QVERIFY(mProgram.waitForStarted());
        const Window window = findWindow(mProgram.processId());
        QVERIFY2(!window.id.isEmpty(), "no window appeared");
        QCOMPARE(window.name, QStringLiteral("TelvanoShare"));
        // 400 x 640 on a 1366 x 768 screen: ((1365 - 400) / 2, (767 - 640) / 2).
        QCOMPARE(window.geometry, QRect(482, 63, 400, 640));

        closeThroughTheButton(window.geometry);

        QFile log(state.filePath(QStringLiteral("TelvanoSender/TelvanoSender.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QStringList inFile = lines(log.readAll());
        const QStringList onStdout = lines(mProgram.readAllStandardOutput());
        QVERIFY(!inFile.isEmpty());
        QCOMPARE(onStdout, inFile);
        // The window's destructor logs during the shutdown, and its lines made it out.
        const QStringList destructor = inFile.filter(QStringLiteral(" QuorilWindowCient::~QuorilWindowCient "));
        QCOMPARE(destructor.size(), 1);
        QVERIFY2(destructor.first().startsWith(QStringLiteral("DEBUG ")), qPrintable(destructor.first()));
        // The language is chosen while the logger is still at its created level: no Debug line then.
        for (const QString &line : inFile)
            QVERIFY2(!line.contains(QStringLiteral(".qm")), qPrintable(line));
        QVERIFY(mProgram.readAllStandardError().contains("language is : "));
    }

    void everyThreadHasTheRaisedPriority()
    {
        QTemporaryDir state;
        start(state.path());
        QVERIFY(mProgram.waitForStarted());
        const Window window = findWindow(mProgram.processId());
        QVERIFY2(!window.id.isEmpty(), "no window appeared");
        const QList<int> nice = threadNiceValues(mProgram.processId());
        QVERIFY2(nice.size() > 1, "the program runs threads besides the main one");
        // Refused without the right to raise priorities: then every thread stays at 0 alike.
        const int expected = geteuid() == 0 ? -5 : 0;
        for (int value : nice)
            QCOMPARE(value, expected);
        closeThroughTheButton(window.geometry);
    }

    void secondStartRaisesTheRunningWindow()
    {
        QTemporaryDir state;
        start(state.path());
        QVERIFY(mProgram.waitForStarted());
        const Window window = findWindow(mProgram.processId());
        QVERIFY2(!window.id.isEmpty(), "no window appeared");

        // Another window covers it.
        QProcess cover;
        cover.start(QStringLiteral("xclock"), {"-geometry", "1366x768+0+0"});
        QVERIFY(cover.waitForStarted());
        const QString coverId = QString::fromLatin1(
            xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(cover.processId())}).split('\n').value(0));
        QVERIFY(!coverId.isEmpty());
        QVERIFY(isAbove(coverId, window.id));

        QProcess second;
        second.setProcessEnvironment(mProgram.processEnvironment());
        second.start(program(), QStringList());
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(second.readAllStandardOutput().isEmpty());

        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += mProgram.readAllStandardOutput()).contains("Telvano already start..."), 10000);
        const QStringList handOver = lines(output).filter(QStringLiteral("Telvano already start..."));
        QCOMPARE(handOver.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^DEBUG .*Telvano already start\\.\\.\\. 0x[0-9a-f]+\\s*$"))
                     .match(handOver.first()).hasMatch(),
                 qPrintable(handOver.first()));
        QTRY_VERIFY_WITH_TIMEOUT(isAbove(window.id, coverId), 10000);

        cover.kill();
        cover.waitForFinished();
        closeThroughTheButton(window.geometry);
    }

    void crashLeavesDumpAndReportForTheUser()
    {
        QTemporaryDir state;
        start(state.path());
        QVERIFY(mProgram.waitForStarted());
        QVERIFY2(!findWindow(mProgram.processId()).id.isEmpty(), "no window appeared");

        ::kill(pid_t(mProgram.processId()), SIGSEGV);
        QVERIFY(mProgram.waitForFinished(30000));
        QCOMPARE(mProgram.exitStatus(), QProcess::CrashExit);

        // The dump in the state folder, the report where a user is told to look for it.
        const QDir folder(state.filePath(QStringLiteral("TelvanoSender")));
        QCOMPARE(folder.entryList({QStringLiteral("TelvanoSender_*.dmp")}, QDir::Files).size(), 1);
        QVERIFY(!folder.exists(QStringLiteral("QuorilCrashLogs")));
        const QDir reports(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                           + QStringLiteral("/QuorilCrashLogs"));
        const QStringList logs = reports.entryList({QStringLiteral("crash-*.log")}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile log(reports.filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        log.close();
        QVERIFY2(text.startsWith("ErrorCode:C0000005\r\n"), text.constData());
        QVERIFY2(text.contains("\r\nVersion:1.0.1.805\r\nCallStack:\r\n") && text.count("():[") > 0, text.constData());
        // The served data folder holds neither; with no upload address nothing waits to be sent.
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                             + QStringLiteral("/TelvanoSender");
        QVERIFY(QDir(data).entryList({QStringLiteral("*.dmp"), QStringLiteral("*.log")}, QDir::Files).isEmpty());

        // The next start gives the call stack readable names, and files and lines where
        // the debug information has them.
        start(state.path());
        QVERIFY(mProgram.waitForStarted());
        const Window window = findWindow(mProgram.processId());
        QVERIFY2(!window.id.isEmpty(), "no window appeared");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString finished = QString::fromUtf8(log.readAll());
        QVERIFY2(finished.startsWith(QString::fromUtf8(text.left(text.indexOf("CallStack:\r\n")))), qPrintable(finished));
        QVERIFY2(QRegularExpression(QStringLiteral("\r\nmain\\(\\):\\[TelvanoSender\\]\\(File:")
                                    + QRegularExpression::escape(testenv::debugSourcePath(QStringLiteral("app/main.cpp")))
                                    + QStringLiteral("@Line\\d+\\)\r\n"))
                     .match(finished).hasMatch(),
                 qPrintable(finished));
        QVERIFY2(finished.contains(QStringLiteral("\r\nQEventLoop::exec():[libQt5Core.so.5](File:")), qPrintable(finished));
        QVERIFY2(!finished.contains(QStringLiteral("\n_Z")), qPrintable(finished));
        QVERIFY(!QDir(folder.filePath(QStringLiteral("QuorilCrashLogs/unsent"))).exists());
        closeThroughTheButton(window.geometry);
    }

    void unwritableLogFolderRunsOn()
    {
        QTemporaryDir dir;
        // A state folder below a regular file can never be created, whoever runs the test.
        const QString blocker = dir.filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        start(blocker);
        QVERIFY(mProgram.waitForStarted());
        const Window window = findWindow(mProgram.processId());
        QVERIFY2(!window.id.isEmpty(), "no window appeared");
        closeThroughTheButton(window.geometry);

        const QByteArray err = mProgram.readAllStandardError();
        QVERIFY2(err.contains("Logger: could not open log file " + QFile::encodeName(blocker)
                              + "/TelvanoSender/TelvanoSender.txt"),
                 err.constData());
        QVERIFY(mProgram.readAllStandardOutput().contains("QuorilWindowCient::~QuorilWindowCient"));
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program_start.moc"
