// The whole program as a user starts it, beside a simulated receiver: the main
// window comes up centred and sized for the screen, lists the receiver, and its
// close button ends the process cleanly with the log complete.
#include "core/settings/settings.h"

#include "receiverpeer.h"
#include "testenv.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRect>
#include <QScreen>
#include <QtTest>

#include <csignal>

namespace {

struct ScreenCase
{
    QSize screen;
    QRect window; // centred on the screen's last pixel column and row
};

const ScreenCase kScreens[] = {
    {{1366, 768}, {482, 63, 400, 640}},
    {{1920, 1080}, {739, 187, 441, 705}},
    {{2560, 1440}, {985, 249, 588, 940}},
};

QString xdotool(const QStringList &args)
{
    QByteArray out;
    if (testenv::runProgram(QStringLiteral("xdotool"), args, &out, 10000) != 0)
        return QString();
    return QString::fromLocal8Bit(out).trimmed();
}

QString windowNamed(const QString &title)
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    QLatin1Char('^') + title + QLatin1Char('$')})
        .section(QLatin1Char('\n'), 0, 0);
}

// The title is the translated "BrivoSender"; nothing else of the program carries it.
QString mainWindowId()
{
    return windowNamed(QStringLiteral("TelvanoShare"));
}

QRect geometryOf(const QString &id)
{
    QRect rect;
    const QStringList lines = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id})
                                  .split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString key = line.section(QLatin1Char('='), 0, 0);
        const int value = line.section(QLatin1Char('='), 1).toInt();
        if (key == QLatin1String("X"))
            rect.moveLeft(value);
        else if (key == QLatin1String("Y"))
            rect.moveTop(value);
        else if (key == QLatin1String("WIDTH"))
            rect.setWidth(value);
        else if (key == QLatin1String("HEIGHT"))
            rect.setHeight(value);
    }
    return rect;
}

// The title strip's close button: right of it a 20-pixel spacer, the strip
// 50/704 of the window's height.
bool clickClose(const QString &id, const QSize &size)
{
    return testenv::runProgram(QStringLiteral("xdotool"),
                               {QStringLiteral("mousemove"), QStringLiteral("--window"), id,
                                QString::number(size.width() - 36), QString::number(size.height() * 25 / 704),
                                QStringLiteral("click"), QStringLiteral("1")})
        == 0;
}

QString logFilePath()
{
    return qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/TelvanoSender/TelvanoSender.txt");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void showsTheReceiverAndClosesCleanly();
    void firstStartAsksForAName();
    void endsOnSignalLikeTheCloseButton_data();
    void endsOnSignalLikeTheCloseButton();
};

void TestProgram::initTestCase()
{
    // The program's own settings file, so that the test can give it a name.
    QCoreApplication::setApplicationName(QStringLiteral("TelvanoSender"));
}

void TestProgram::showsTheReceiverAndClosesCleanly()
{
    const ScreenCase *expected = nullptr;
    for (const ScreenCase &c : kScreens)
        if (c.screen == QGuiApplication::primaryScreen()->geometry().size())
            expected = &c;
    QVERIFY2(expected, "the harness screen has no row in the table");

    setClientName(QStringLiteral("Tester"));
    ReceiverPeer peer;
    QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("discovery"), QStringLiteral("--set"),
                        QStringLiteral("discovery.reply=0:Kitchen TV:1.0:display:android:feature=0:")}));

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(qEnvironmentVariable("TELVANO_BINARY_DIR") + QStringLiteral("/bin/TelvanoSender"), QStringList());
    QVERIFY(program.waitForStarted(10000));

    QString id;
    QTRY_VERIFY_WITH_TIMEOUT(!(id = mainWindowId()).isEmpty(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(geometryOf(id), expected->window, 10000);

    // The list got the receiver's answer.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logFilePath()).contains("deviceAvailibleList: \"Kitchen TV\""), 20000);

    QVERIFY(clickClose(id, expected->window.size()));
    QVERIFY(program.waitForFinished(20000));
    const QByteArray output = program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(program.exitCode(), 0);

    // The lines logged while the window went (its destructor, then its last
    // update of the widgets) are in the file.
    const QByteArray log = readFile(logFilePath());
    const int destructor = log.lastIndexOf("QuorilWindowCient::~QuorilWindowCient");
    QVERIFY2(destructor >= 0, log.right(2000).constData());
    QVERIFY(log.indexOf("QuorilWindowCient::updateWidgets", destructor) > destructor);
    QVERIFY(!peer.records(QStringLiteral("discovery")).isEmpty());
}

// A fresh account: the rename dialog comes up over the window, and what the
// user types there is the name from then on.
void TestProgram::firstStartAsksForAName()
{
    setClientName(QString());
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(qEnvironmentVariable("TELVANO_BINARY_DIR") + QStringLiteral("/bin/TelvanoSender"), QStringList());
    QVERIFY(program.waitForStarted(10000));

    // The dialog's title is the translated "Dialog".
    QString dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!(dialog = windowNamed(QStringLiteral("Tevane"))).isEmpty(), 20000);
    const QString window = mainWindowId();
    QVERIFY(!window.isEmpty());
    const QRect dialogRect = geometryOf(dialog);
    const QRect windowRect = geometryOf(window);
    // Centred across the window; down from the middle only as far as the list's notice
    // needs to stay in sight, and never past the window's bottom.
    QCOMPARE(dialogRect.x(), windowRect.x() + (windowRect.width() - dialogRect.width()) / 2);
    QVERIFY2(dialogRect.y() >= windowRect.y() + (windowRect.height() - dialogRect.height()) / 2
                 && dialogRect.bottom() <= windowRect.bottom(),
             qPrintable(QStringLiteral("dialog %1,%2 %3x%4 in window %5,%6 %7x%8")
                            .arg(dialogRect.x()).arg(dialogRect.y()).arg(dialogRect.width()).arg(dialogRect.height())
                            .arg(windowRect.x()).arg(windowRect.y()).arg(windowRect.width()).arg(windowRect.height())));

    // The field has the keyboard: typing goes there without a click, once the dialog
    // has taken the input focus (which on a busy machine comes a little after it shows).
    QTRY_COMPARE_WITH_TIMEOUT(xdotool({QStringLiteral("getwindowfocus")}), dialog, 10000);
    QCOMPARE(testenv::runProgram(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("  Kiosk  ")}), 0);
    QCOMPARE(testenv::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(getClientName(), QStringLiteral("Kiosk"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(windowNamed(QStringLiteral("Tevane")).isEmpty(), 10000);

    QVERIFY(clickClose(window, windowRect.size()));
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(getClientName(), QStringLiteral("Kiosk"));
}

// SIGTERM, and SIGINT as Ctrl+C in the terminal sends it, end the program the way
// its close button does: the window goes through its destructor and every line it
// logged on the way out is in the file; also while the first start's name dialog
// is up.
void TestProgram::endsOnSignalLikeTheCloseButton_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("named");
    QTest::newRow("SIGTERM") << int(SIGTERM) << true;
    QTest::newRow("SIGINT") << int(SIGINT) << true;
    QTest::newRow("SIGTERM during the name dialog") << int(SIGTERM) << false;
}

void TestProgram::endsOnSignalLikeTheCloseButton()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, named);
    setClientName(named ? QStringLiteral("Tester") : QString());
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(qEnvironmentVariable("TELVANO_BINARY_DIR") + QStringLiteral("/bin/TelvanoSender"), QStringList());
    QVERIFY(program.waitForStarted(10000));
    if (named)
        QTRY_VERIFY_WITH_TIMEOUT(!mainWindowId().isEmpty(), 20000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!windowNamed(QStringLiteral("Tevane")).isEmpty(), 20000);
    const int logStart = readFile(logFilePath()).size();

    QCOMPARE(::kill(pid_t(program.processId()), signalNumber), 0);
    QVERIFY(program.waitForFinished(20000));
    const QByteArray output = program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(program.exitCode(), 0);

    const QByteArray log = readFile(logFilePath()).mid(logStart);
    const int received = log.indexOf("QuitOnSignals: signal " + QByteArray::number(signalNumber));
    QVERIFY2(received >= 0, log.right(2000).constData());
    const int destructor = log.indexOf("QuorilWindowCient::~QuorilWindowCient", received);
    QVERIFY2(destructor > received, log.right(2000).constData());
    QVERIFY(log.indexOf("QuorilWindowCient::updateWidgets", destructor) > destructor);
}

QTEST_MAIN(TestProgram)
#include "tst_program_receiver.moc"
