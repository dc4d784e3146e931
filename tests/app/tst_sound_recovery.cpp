// A run that streams with the speakers muted and does not end through its
// window: killed, the next start gives the sound back; terminated or
// interrupted, it gives it back itself. A muted capture of another live run
// is left alone.
#include "pactl.h"
#include "testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

// What a user would notice: where the sound goes and what is loaded.
struct Routing
{
    QString defaultSink;
    QString playerSink; // where the playing stream goes
    QStringList sinks;

    // Sink names stay in the order pactl::list gives them, so a sink added, removed or reordered
    // makes two snapshots unequal. The player is found by process id, and its sink is empty while
    // it has no stream.
    static Routing now(qint64 player)
    {
        Routing r;
        r.defaultSink = pactl::defaultSink();
        r.playerSink = pactl::sinkOfProcess(player);
        for (const QJsonValue &v : pactl::list(QStringLiteral("sinks")))
            r.sinks << v.toObject().value(QStringLiteral("name")).toString();
        return r;
    }
    bool operator==(const Routing &o) const
    {
        return defaultSink == o.defaultSink && playerSink == o.playerSink && sinks == o.sinks;
    }
};

// QCOMPARE finds this overload by argument-dependent lookup and prints both routings when they
// differ. It also frees the returned buffer, which therefore has to come from QTest::toString.
char *toString(const Routing &r)
{
    return QTest::toString(QStringLiteral("default %1, player on %2, sinks %3")
                               .arg(r.defaultSink, r.playerSink, r.sinks.join(QLatin1Char(','))));
}

const QString kHelper = QStringLiteral(MUTED_CAPTURE);

} // namespace

class TestSoundRecovery : public QObject
{
    Q_OBJECT

    QProcess mPlayer;
    Routing mBefore;

    // True only when the helper's first line is "muted". If the helper exits without printing, the
    // loop ends on its state and the empty read gives false.
    bool startMuted(QProcess &run)
    {
        run.start(kHelper, QStringList());
        if (!run.waitForStarted(10000))
            return false;
        // A QProcess learns of output and exit only while it is waited on here, as no event loop
        // runs. The 200 ms slices let both conditions be checked again.
        while (!run.canReadLine() && run.state() == QProcess::Running)
            run.waitForReadyRead(200);
        return run.readLine().trimmed() == "muted";
    }

    bool restoreAsAFreshStart()
    {
        return testenv::runProgram(kHelper, {QStringLiteral("--restore")}) == 0;
    }

private slots:
    void initTestCase()
    {
        // A program playing to the speakers all along.
        mPlayer.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("/dev/zero")});
        QVERIFY(mPlayer.waitForStarted(10000));
        // The stream shows up some time after the process has started. A snapshot taken earlier
        // would have an empty playerSink, and every later comparison with mBefore would fail.
        QTRY_VERIFY_WITH_TIMEOUT(!Routing::now(mPlayer.processId()).playerSink.isEmpty(), 10000);
        mBefore = Routing::now(mPlayer.processId());
        QCOMPARE(mBefore.defaultSink, QStringLiteral("speakers"));
        QCOMPARE(mBefore.playerSink, QStringLiteral("speakers"));
    }

    void cleanupTestCase()
    {
        mPlayer.kill();
        mPlayer.waitForFinished();
    }

    void cleanup()
    {
        // Also covers a test that failed halfway: its local QProcess has killed the helper by
        // then, which leaves the muted routing for this call to undo before the next row.
        restoreAsAFreshStart();
    }

    void endedWithoutTheWindow_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("restoresItself");
        // SIGKILL cannot be caught, so only a later start can restore the sound here.
        QTest::newRow("killed, then started again") << int(SIGKILL) << false;
        QTest::newRow("terminated") << int(SIGTERM) << true;
        QTest::newRow("interrupted") << int(SIGINT) << true;
    }
    void endedWithoutTheWindow()
    {
        QFETCH(int, signal);
        QFETCH(bool, restoresItself);
        QProcess run;
        QVERIFY(startMuted(run));
        const Routing muted = Routing::now(mPlayer.processId());
        QVERIFY2(muted.defaultSink.startsWith(QLatin1String("telvano_capture_")), qPrintable(muted.defaultSink));
        QCOMPARE(muted.playerSink, muted.defaultSink);

        ::kill(pid_t(run.processId()), signal);
        QVERIFY(run.waitForFinished(10000));
        if (restoresItself) {
            // A process that dies of the signal itself is reported as CrashExit, so these two
            // checks show that the helper handled the signal and left in order.
            QCOMPARE(run.exitStatus(), QProcess::NormalExit);
            QCOMPARE(run.exitCode(), 0);
        } else {
            // Without this check the restore below could pass with nothing to undo.
            QCOMPARE(Routing::now(mPlayer.processId()), muted); // what a kill leaves
            QVERIFY(restoreAsAFreshStart());
        }
        QCOMPARE(Routing::now(mPlayer.processId()), mBefore);
    }

    void anotherLiveRunIsLeftAlone()
    {
        QProcess run;
        QVERIFY(startMuted(run));
        const Routing muted = Routing::now(mPlayer.processId());
        // Has to run while the muted helper is still alive. The restore is expected to exit with 0
        // even though it changes nothing.
        QVERIFY(restoreAsAFreshStart());
        QCOMPARE(Routing::now(mPlayer.processId()), muted);
        // terminate() sends SIGTERM, so the run gives the sound back as in the "terminated" row.
        run.terminate();
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(Routing::now(mPlayer.processId()), mBefore);
    }
};

QTEST_GUILESS_MAIN(TestSoundRecovery)
#include "tst_sound_recovery.moc"
