// The X server the harness gives a test is that test's own: its clients reach it
// whatever socket files other X servers of the machine leave in /tmp/.X11-unix. An
// Xvfb started in another network namespace takes the same display number there and
// puts its socket file where ours would be; the check runs with a private /tmp so
// that no other test's X server is disturbed by it.
#include "testenv.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

namespace {

// Marks the root window of the display with this world's name.
bool markRoot(const QByteArray &mark)
{
    return testenv::runProgram(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-f"),
                                                          QStringLiteral("TELVANO_WORLD"), QStringLiteral("8s"),
                                                          QStringLiteral("-set"), QStringLiteral("TELVANO_WORLD"),
                                                          QString::fromLatin1(mark)}) == 0;
}

} // namespace

class TestHarnessX : public QObject
{
    Q_OBJECT
private slots:
    void anotherServerWithOurNumberDoesNotTakeOurClients()
    {
        QVERIFY(testenv::hasDisplay());
        const QString display = QProcessEnvironment::systemEnvironment().value(QStringLiteral("DISPLAY"));
        const QByteArray mark = testenv::tmpDir().toUtf8();
        QVERIFY(markRoot(mark));
        // In a mount namespace of its own with a fresh /tmp: the intruder (its own network
        // namespace, no lock file, so nothing stops it) makes its socket file for our
        // number, and a client of ours then reads the root's mark.
        const QString script = QStringLiteral(
            "mount -t tmpfs tmpfs /tmp || exit 90\n"
            "unshare -n Xvfb \"$1\" -nolock -nolisten tcp -noreset >/dev/null 2>&1 &\n"
            "intruder=$!\n"
            "trap 'kill $intruder 2>/dev/null; wait $intruder 2>/dev/null' EXIT\n"
            "n=${1#:}\n"
            "for i in $(seq 100); do [ -S /tmp/.X11-unix/X$n ] && break; sleep 0.1; done\n"
            "[ -S /tmp/.X11-unix/X$n ] || exit 91\n"
            "xprop -root TELVANO_WORLD\n");
        QByteArray out;
        const int code = testenv::runProgram(QStringLiteral("unshare"),
                                             {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                              QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), display},
                                             &out, 30000);
        QVERIFY2(code == 0 && out.contains(mark), out.constData());
    }
};

QTEST_GUILESS_MAIN(TestHarnessX)
#include "tst_harness_x.moc"
