// The real program, started as a user would: its window appears centred with the
// size of the frame, the close button ends it with exit code 0, and by then every
// log line is in the log file as well as on the standard output.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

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

QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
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
